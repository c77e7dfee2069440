/*
 * Learns the download size of each model tier from the mirror's manifest. A configured base
 * becomes the manifest's address, the JSON is reduced to a map from tier to bytes, and the store
 * fetches it once and signals the change. The first two tests call the static functions directly;
 * the other two run the store against a local HTTP server.
 */
#include "parly_app/models/model_mirror_archive_sizes.h"

#include <gtest/gtest.h>

#include "parly_app_testing/http_test_server.h"
#include "parly_platform/fake/manual_clock.h"
#include "parly_testing/scratch.h"

namespace parly::app {
namespace {

using T = ModelTierID;

TEST(ModelMirrorArchiveSizesTest, ManifestAddress) {
  // All trailing slashes are removed before the name is added, so `base//` does not give an
  // address with empty parts.
  EXPECT_EQ(ModelMirrorArchiveSizeStore::manifestURL("https://m.example/base//")->toString().toStdString(),
            "https://m.example/base/manifest.json");
  EXPECT_EQ(ModelMirrorArchiveSizeStore::manifestURL(" \n https://m.example \t")->toString().toStdString(),
            "https://m.example/manifest.json");
  const std::string builtIn = ModelMirrorArchiveSizeStore::builtInMirrorBase() + "/manifest.json";
  // A blank setting counts as unset and leads to the built-in mirror.
  EXPECT_EQ(ModelMirrorArchiveSizeStore::manifestURL("   ")->toString().toStdString(), builtIn);
  EXPECT_EQ(ModelMirrorArchiveSizeStore::manifestURL(std::nullopt)->toString().toStdString(), builtIn);
  EXPECT_TRUE(builtIn.starts_with("https://")) << builtIn;
  // An address that cannot be parsed gives an error and does not fall back to the built-in mirror.
  EXPECT_FALSE(ModelMirrorArchiveSizeStore::manifestURL("http://exa mple"));
}

TEST(ModelMirrorArchiveSizesTest, SizesFromTheManifest) {
  struct Case {
    const char* name;
    const char* manifest;
    std::map<T, std::int64_t> sizes;
  };
  // Only a size above zero enters the map. In the third case the first entry for the id has no
  // size, and the 5 in the later one is not used to fill the gap.
  const Case cases[] = {
      {"both",
       R"({"models":[{"id":"model-4bit","archive_size_bytes":100,"sha256":"x"},
                  {"id":"model-mxfp8","archive_size_bytes":200}],"version":3})",
       {{T::balanced, 100}, {T::enhanced, 200}}},
      {"zero and null",
       R"({"models":[{"id":"model-4bit","archive_size_bytes":0},
                           {"id":"model-mxfp8","archive_size_bytes":null}]})",
       {}},
      {"first entry of an id decides",
       R"({"models":[{"id":"model-4bit"},{"id":"model-4bit","archive_size_bytes":5}]})",
       {}},
      {"neither id", R"({"models":[{"id":"model-8bit","archive_size_bytes":5}]})", {}},
  };
  for (const auto& c : cases) {
    auto sizes = ModelMirrorArchiveSizeStore::archiveSizesFrom(c.manifest);
    ASSERT_TRUE(sizes) << c.name << ": " << sizes.error().chain();
    EXPECT_EQ(*sizes, c.sizes) << c.name;
  }
  // A missing list or an entry without an id refuses the manifest as a whole, whereas a missing
  // size only leaves its tier out.
  EXPECT_FALSE(ModelMirrorArchiveSizeStore::archiveSizesFrom("{}"));
  EXPECT_FALSE(ModelMirrorArchiveSizeStore::archiveSizesFrom(R"({"models":[{"archive_size_bytes":1}]})"));
}

TEST(ModelMirrorArchiveSizesTest, RefreshFetchesAtMostOnce) {
  platform::ManualClock clock;
  parly_app_testing::HttpTestServer mirror;
  mirror.setDefault({200, R"({"models":[{"id":"model-4bit","archive_size_bytes":4096}]})", {}});
  // The variable is set before the store exists and is restored at the end of the test.
  parly_testing::ScopedEnv env("PARLY_MODEL_MIRROR_URL", mirror.baseURL("/mirror/"));
  ModelMirrorArchiveSizeStore store(clock);
  int changes = 0;
  QObject::connect(&store, &ModelMirrorArchiveSizeStore::changed, [&] { ++changes; });
  store.refreshIfNeeded();
  // This call comes while the first fetch is still under way, and the one after the wait comes
  // when it is done. Neither may send a second request.
  store.refreshIfNeeded();
  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return changes == 1; }));
  store.refreshIfNeeded();
  QCoreApplication::processEvents();
  EXPECT_TRUE(store.refreshStarted());
  EXPECT_EQ(store.archiveSizes(), (std::map<T, std::int64_t>{{T::balanced, 4096}}));
  ASSERT_EQ(mirror.requests().size(), 1u);
  EXPECT_EQ(mirror.requests()[0].target, "/mirror/manifest.json");
}

TEST(ModelMirrorArchiveSizesTest, AManifestWithoutSizesLeavesTheStoreEmpty) {
  platform::ManualClock clock;
  parly_app_testing::HttpTestServer mirror;
  mirror.setDefault({200, R"({"models":[{"id":"model-other","archive_size_bytes":1}]})", {}});
  parly_testing::ScopedEnv env("PARLY_MODEL_MIRROR_URL", mirror.baseURL(""));
  ModelMirrorArchiveSizeStore store(clock);
  store.refreshIfNeeded();
  // No change signal is expected to wait for, so the test waits until the request has arrived and
  // nothing is pending on the clock.
  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return mirror.requests().size() == 1 && clock.pendingCount() == 0; }));
  QCoreApplication::processEvents();
  EXPECT_TRUE(store.archiveSizes().empty());
}

}  // namespace
}  // namespace parly::app
