// The dtype-aligned weights copy: its names, header padding, the alignment and payload rules, the
// free-space check through a fixed query, and the writer on real files (what the copy holds,
// when it is reused or rewritten, and that no failure leaves a temporary file or a half copy).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lib/mmap_safetensors.h"
#include "mmap_test_support.h"
#include "runtime_test_support.h"
#include "tensor/voxparly/mmap_aligned_weights.h"

namespace voxparly::mmap_tests {
namespace {

using parly_mlx::SafetensorsCatalog;
using parly_mlx::SafetensorsTensorInfo;
using runtime_tests::EngineLogCapture;
using runtime_tests::ScratchDir;
using runtime_tests::TensorBytes;
using runtime_tests::write_safetensors;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

std::vector<std::uint8_t> f32_bytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

std::uint64_t inode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return static_cast<std::uint64_t>(status.st_ino);
}

// ---- Names and pure rules ----

TEST(MmapAlignedNamesTest, SidecarSitsBesideTheWeightsUnderTheStemName) {
  struct Case {
    fs::path weights;
    std::optional<fs::path> sidecar;  // none: refused
  };
  const std::vector<Case> cases = {
      {"/m/model.safetensors", fs::path("/m/model.aligned.safetensors")},
      {"/m/consolidated.safetensors", fs::path("/m/consolidated.aligned.safetensors")},
      {"/m/weights.safetensors", fs::path("/m/weights.aligned.safetensors")},
      {"/m/weights.bin", fs::path("/m/weights.bin.aligned.safetensors")},
      {"weights.safetensors", fs::path("weights.aligned.safetensors")},
      {"/m/x.safetensors.safetensors", fs::path("/m/x.safetensors.aligned.safetensors")},
      {"/m/", std::nullopt},
      {"/m/..", std::nullopt},
      {"/m/\xff\xfe.safetensors", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weights.string());
    auto sidecar = mmap_aligned_safetensors_sidecar_path(c.weights);
    if (c.sidecar) {
      ASSERT_TRUE(sidecar.has_value()) << sidecar.error().message();
      EXPECT_EQ(*sidecar, *c.sidecar);
    } else {
      ASSERT_FALSE(sidecar.has_value());
      EXPECT_EQ(sidecar.error().message(), "invalid safetensors path for mmap alignment: " + c.weights.string());
    }
  }
}

TEST(MmapAlignedNamesTest, TemporaryFileIsHiddenAndNamesTheProcess) {
  EXPECT_EQ(mmap_aligned_sidecar_temp_path("/m/model.aligned.safetensors", 4242),
            fs::path("/m/.model.aligned.safetensors.tmp-4242"));
  EXPECT_EQ(mmap_aligned_sidecar_temp_path("w.aligned.safetensors", 7), fs::path(".w.aligned.safetensors.tmp-7"));
  EXPECT_EQ(mmap_aligned_sidecar_temp_path("/m/\xff.aligned.safetensors", 1),
            fs::path("/m/.model.aligned.safetensors.tmp-1"));
}

TEST(MmapAlignedHeaderTest, PaddingPutsTheDataAreaOnAPageBoundary) {
  struct Case {
    std::size_t json;
    std::size_t padded;
  };
  const std::vector<Case> cases = {
      {1000, 4088}, {4088, 4088}, {4089, 8184}, {2, 4088}, {8184, 8184}, {8185, 12280},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string json(c.json, 'j');
    const std::string padded = pad_aligned_safetensors_header(json);
    EXPECT_EQ(padded.size(), c.padded);
    EXPECT_EQ(padded.substr(0, c.json), json);
    EXPECT_EQ(padded.find_first_not_of(' ', c.json), std::string::npos);
  }
}

TEST(MmapAlignedHeaderTest, DecimalDigitsCoverTheWhole128BitRange) {
  const unsigned __int128 two_64 = static_cast<unsigned __int128>(1) << 64;
  EXPECT_EQ(decimal_u128(0), "0");
  EXPECT_EQ(decimal_u128(7), "7");
  EXPECT_EQ(decimal_u128(1700000000123456789ULL), "1700000000123456789");
  EXPECT_EQ(decimal_u128(two_64), "18446744073709551616");
  EXPECT_EQ(decimal_u128(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455");
}

SafetensorsTensorInfo tensor_at(std::string name, std::string dtype, std::uint64_t start,
                                std::uint64_t data_start = 0) {
  SafetensorsTensorInfo info;
  info.name = std::move(name);
  info.dtype = std::move(dtype);
  info.shape = {1};
  info.data_offsets = {start - data_start, start - data_start + 4};
  info.file_range = {start, start + 4};
  return info;
}

TEST(MmapAlignedRulesTest, OnlyTensorsWiderThanAByteNeedTheirBoundary) {
  struct Case {
    const char* label;
    std::vector<SafetensorsTensorInfo> tensors;
    std::optional<bool> aligned;  // none: an error
  };
  const std::vector<Case> cases = {
      {"no tensors", {}, true},
      {"bytes at odd offsets", {tensor_at("a", "U8", 131), tensor_at("b", "I8", 7), tensor_at("c", "BOOL", 9)}, true},
      {"bfloat16 at 130", {tensor_at("a", "BF16", 130)}, true},
      {"float32 at 130", {tensor_at("a", "F32", 130)}, false},
      {"uint64 at 4100", {tensor_at("a", "U64", 4100)}, false},
      {"second tensor off", {tensor_at("a", "F32", 128), tensor_at("b", "U32", 134)}, false},
      {"unknown type first", {tensor_at("a", "F8_E4M3", 128), tensor_at("b", "F32", 130)}, std::nullopt},
      {"unaligned before an unknown type", {tensor_at("a", "F32", 130), tensor_at("b", "F8_E4M3", 128)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto aligned = safetensors_catalog_is_dtype_aligned(c.tensors);
    if (c.aligned) {
      ASSERT_TRUE(aligned.has_value()) << aligned.error().message();
      EXPECT_EQ(*aligned, *c.aligned);
    } else {
      ASSERT_FALSE(aligned.has_value());
      EXPECT_EQ(aligned.error().message(), "mlx-c call failed in SafetensorsTensorInfo::dtype_mlx: code -1");
    }
  }
}

TEST(MmapAlignedRulesTest, SamePayloadComparesEveryTensorButNotTheHeader) {
  SafetensorsCatalog base;
  base.tensors = {tensor_at("a", "F32", 130, 128), tensor_at("b", "U8", 134, 128)};
  base.data_start = 128;
  base.file_len = 200;
  base.header_len = 120;
  struct Case {
    const char* label;
    void (*change)(SafetensorsCatalog&);
    bool same;
  };
  const std::vector<Case> cases = {
      {"a padded header only moves the data area",
       [](SafetensorsCatalog& c) {
         c.header_len += 4000;
         c.data_start += 4000;
         c.file_len += 4000;
         for (auto& t : c.tensors) t.file_range = {t.file_range.first + 4000, t.file_range.second + 4000};
       },
       true},
      {"longer data area", [](SafetensorsCatalog& c) { c.file_len += 1; }, false},
      {"other name", [](SafetensorsCatalog& c) { c.tensors[1].name.push_back('x'); }, false},
      {"other type", [](SafetensorsCatalog& c) { c.tensors[0].dtype = "I32"; }, false},
      {"other shape",
       [](SafetensorsCatalog& c) {
         c.tensors[0].shape = {1, 1};
       },
       false},
      {"other start", [](SafetensorsCatalog& c) { c.tensors[1].data_offsets.first += 1; }, false},
      {"other end", [](SafetensorsCatalog& c) { c.tensors[1].data_offsets.second += 1; }, false},
      {"one tensor fewer", [](SafetensorsCatalog& c) { c.tensors.pop_back(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SafetensorsCatalog other = base;
    c.change(other);
    EXPECT_EQ(safetensors_catalogs_have_same_payload(base, other), c.same);
    EXPECT_EQ(safetensors_catalogs_have_same_payload(other, base), c.same);
  }
  // A data start beyond the file's end counts as an empty data area.
  SafetensorsCatalog empty_a;
  empty_a.data_start = 50;
  empty_a.file_len = 10;
  SafetensorsCatalog empty_b;
  EXPECT_TRUE(safetensors_catalogs_have_same_payload(empty_a, empty_b));
}

// ---- Free space ----

TEST(MmapAlignedSpaceTest, NeedsTheCopyPlusHeadroom) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* label;
    fs::path sidecar;
    std::expected<FileSystemSpace, std::error_code> space;
    std::uint64_t sidecar_bytes;
    fs::path queried;
    std::optional<std::string> error;  // none: enough room
  };
  const std::vector<Case> cases = {
      {"10 MiB free for a 5 MiB copy", "/d/model.aligned.safetensors", FileSystemSpace{10 * kMiB / 4096, 4096, 4096},
       5 * kMiB, "/d",
       "insufficient free space for mmap-aligned safetensors sidecar /d/model.aligned.safetensors: "
       "need at least 69.0 MB including 64.0 MB headroom, available 10.0 MB"},
      {"exactly enough", "/d/m.aligned.safetensors", FileSystemSpace{69 * kMiB / 4096, 4096, 4096}, 5 * kMiB, "/d",
       std::nullopt},
      {"one block short", "/d/m.aligned.safetensors", FileSystemSpace{69 * kMiB / 4096 - 1, 4096, 4096}, 5 * kMiB, "/d",
       "insufficient free space for mmap-aligned safetensors sidecar /d/m.aligned.safetensors: "
       "need at least 69.0 MB including 64.0 MB headroom, available 69.0 MB"},
      {"fragment size 0 counts blocks", "/d/m.aligned.safetensors", FileSystemSpace{69 * kMiB / 8192, 0, 8192},
       5 * kMiB, "/d", std::nullopt},
      {"bare file name asks the current folder", "m.aligned.safetensors", FileSystemSpace{kMax / 4096, 4096, 4096}, 0,
       ".", std::nullopt},
      {"available beyond 64 bits", "/d/m.aligned.safetensors", FileSystemSpace{kMax / 2, 4, 4}, 0, "/d",
       "available space is too large to represent for /d"},
      {"required saturates", "/d/m.aligned.safetensors", FileSystemSpace{kMax / 4096, 4096, 4096}, kMax - 1, "/d",
       "insufficient free space for mmap-aligned safetensors sidecar /d/m.aligned.safetensors: "
       "need at least 17592186044416.0 MB including 64.0 MB headroom, available 17592186044416.0 MB"},
      {"query failure", "/gone/m.aligned.safetensors",
       std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory)), 1, "/gone",
       "failed checking available space for /gone: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path asked;
    ScopedFileSystemSpaceQuery query([&](const fs::path& dir) {
      asked = dir;
      return c.space;
    });
    auto checked = ensure_mmap_aligned_sidecar_space(c.sidecar, c.sidecar_bytes);
    EXPECT_EQ(asked, c.queried);
    if (c.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message(), *c.error);
    } else {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    }
  }
}

TEST(MmapAlignedSpaceTest, RefusesAFolderWithANulByte) {
  bool asked = false;
  ScopedFileSystemSpaceQuery query([&](const fs::path&) -> std::expected<FileSystemSpace, std::error_code> {
    asked = true;
    return FileSystemSpace{};
  });
  const fs::path sidecar = fs::path(std::string("/a\0b", 4)) / "m.aligned.safetensors";
  auto checked = ensure_mmap_aligned_sidecar_space(sidecar, 1);
  ASSERT_FALSE(checked.has_value());
  EXPECT_THAT(checked.error().message(), StartsWith("cannot check available space for path with interior nul byte: "));
  EXPECT_FALSE(asked);
}

TEST(MmapAlignedSpaceTest, RealQueryAnswersForAnExistingFolder) {
  ScratchDir dir;
  auto space = query_file_system_space(dir.path());
  ASSERT_TRUE(space.has_value()) << space.error().message();
  EXPECT_GT(space->block_size, 0u);
  auto missing = query_file_system_space(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error() == std::errc::no_such_file_or_directory) << missing.error().message();
}

// ---- The writer and the lookups on real files ----

class MmapAlignedCopyTest : public ::testing::Test {
 protected:
  void SetUp() override { source = dir.path() / "model.safetensors"; }

  // A source with 4-byte, 2-byte and 1-byte tensors; `shift` extra header blanks move them all.
  void write_source(std::size_t shift, float first = 1.0f) {
    write_safetensors(source, {
                                  TensorBytes{"decoder.norm.weight", "F32", {4}, f32_bytes({first, 2, 3, 4})},
                                  TensorBytes{"enc.bf16", "BF16", {3}, {1, 2, 3, 4, 5, 6}},
                                  TensorBytes{"enc.u8", "U8", {5}, {9, 8, 7, 6, 5}},
                                  TensorBytes{"enc.u32", "U32", {2, 2}, std::vector<std::uint8_t>(16, 0xab)},
                              });
    if (shift != 0) shift_data_area(source, shift);
  }

  fs::path sidecar() const { return dir.path() / "model.aligned.safetensors"; }

  std::vector<std::string> temp_files() const {
    return files_starting_with(dir.path(), ".model.aligned.safetensors.tmp-");
  }

  nlohmann::json sidecar_metadata() const {
    const SafetensorsParts parts = split_safetensors(read_file(sidecar()));
    return nlohmann::json::parse(parts.header).at("__metadata__");
  }

  ScratchDir dir;
  fs::path source;
  runtime_tests::ReturningMlxErrors mlx_errors;
};

TEST_F(MmapAlignedCopyTest, AnAlignedSourceIsItsOwnMapTarget) {
  write_source(0);
  EngineLogCapture log;
  auto existing = existing_mmap_aligned_safetensors_path(source);
  ASSERT_TRUE(existing.has_value()) << existing.error().message();
  EXPECT_EQ(*existing, std::optional<fs::path>(source));
  auto ensured = ensure_mmap_aligned_safetensors_path(source);
  ASSERT_TRUE(ensured.has_value()) << ensured.error().message();
  EXPECT_EQ(*ensured, source);
  auto prepared = Model::prepare_mmap_weights_artifact(source);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ(*prepared, std::optional<fs::path>(source));
  EXPECT_FALSE(fs::exists(sidecar()));
  const std::string used = "voxparly mmap weights using dtype-aligned safetensors source path=" + source.string();
  EXPECT_THAT(log.messages(spdlog::level::info), ElementsAre(used, used));
}

TEST_F(MmapAlignedCopyTest, ByteTensorsAtOddOffsetsNeedNoCopy) {
  write_safetensors(source, {TensorBytes{"a", "U8", {3}, {1, 2, 3}}, TensorBytes{"b", "I8", {1}, {4}}});
  shift_data_area(source, 1);
  auto existing = existing_mmap_aligned_safetensors_path(source);
  ASSERT_TRUE(existing.has_value()) << existing.error().message();
  EXPECT_EQ(*existing, std::optional<fs::path>(source));
}

TEST_F(MmapAlignedCopyTest, UnalignedSourceGetsAVerifiedCopyOnce) {
  write_source(2);
  // A leftover of an earlier run with this process id is cleared, not reused.
  write_file(mmap_aligned_sidecar_temp_path(sidecar(), static_cast<std::uint64_t>(::getpid())), "stale");
  EngineLogCapture log;

  auto before = existing_mmap_aligned_safetensors_path(source);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(*before, std::nullopt);

  auto ensured = ensure_mmap_aligned_safetensors_path(source);
  ASSERT_TRUE(ensured.has_value()) << ensured.error().message();
  EXPECT_EQ(*ensured, sidecar());
  EXPECT_THAT(temp_files(), IsEmpty());

  const std::string source_file = read_file(source);
  const std::string copy_file = read_file(sidecar());
  const SafetensorsParts source_parts = split_safetensors(source_file);
  const SafetensorsParts copy_parts = split_safetensors(copy_file);
  // The data area is the source's, byte for byte, starting on a page boundary.
  EXPECT_EQ((8 + copy_parts.header.size()) % 4096, 0u);
  EXPECT_EQ(copy_parts.data, source_parts.data);
  // The header is compact JSON with sorted keys, then blanks only.
  const std::size_t json_end = copy_parts.header.find_last_not_of(' ') + 1;
  const std::string json_text = copy_parts.header.substr(0, json_end);
  const nlohmann::json header = nlohmann::json::parse(json_text);
  EXPECT_EQ(header.dump(), json_text);
  // Every tensor entry is as parsed; the metadata gains the two identity keys.
  nlohmann::json expected = nlohmann::json::parse(source_parts.header);
  auto identity = mmap_aligned_source_identity(source);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->file_bytes, source_file.size());
  expected["__metadata__"]["parly_mmap_aligned_source_file_bytes"] = std::to_string(source_file.size());
  expected["__metadata__"]["parly_mmap_aligned_source_modified_unix_nanos"] =
      decimal_u128(identity->modified_unix_nanos);
  EXPECT_EQ(header, expected);

  // Both lookups now find it without writing again.
  const auto copy_inode = inode_of(sidecar());
  auto after = existing_mmap_aligned_safetensors_path(source);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(*after, std::optional<fs::path>(sidecar()));
  auto again = ensure_mmap_aligned_safetensors_path(source);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(inode_of(sidecar()), copy_inode);

  const auto info = log.messages(spdlog::level::info);
  ASSERT_EQ(info.size(), 3u);
  EXPECT_THAT(info[0], StartsWith("voxparly mmap weights creating aligned safetensors sidecar source=" +
                                  source.string() + " sidecar=" + sidecar().string() + " sidecar_mb="));
  EXPECT_EQ(info[1], "voxparly mmap weights installed aligned safetensors sidecar source=" + source.string() +
                         " sidecar=" + sidecar().string());
  EXPECT_EQ(info[2], "voxparly mmap weights reusing aligned safetensors sidecar source=" + source.string() +
                         " sidecar=" + sidecar().string());
}

TEST_F(MmapAlignedCopyTest, TheCopyMapsZeroCopyAndReadsBackBitIdentical) {
  write_source(2);
  auto ensured = ensure_mmap_aligned_safetensors_path(source);
  ASSERT_TRUE(ensured.has_value()) << ensured.error().message();
  // The source itself cannot be mapped; its copy can.
  auto refused = parly_mlx::MmapSafetensors::load(source, Stream::default_cpu());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().context, "MmapSafetensors::load unaligned tensor");
  auto mapped = parly_mlx::MmapSafetensors::load(*ensured, Stream::default_cpu());
  ASSERT_TRUE(mapped.has_value()) << mapped.error();

  auto source_catalog = SafetensorsCatalog::load(source);
  ASSERT_TRUE(source_catalog.has_value());
  const std::string source_bytes = read_file(source);
  const auto* base = static_cast<const char*>(mapped->report().base);
  for (const auto& tensor : source_catalog->tensors) {
    SCOPED_TRACE(tensor.name);
    auto array = mapped->array(tensor.name);
    ASSERT_TRUE(array.has_value()) << array.error();
    ASSERT_EQ(mlx_array_eval(array->raw()), 0);
    const auto* copy_info = mapped->catalog().find(tensor.name);
    ASSERT_NE(copy_info, nullptr);
    auto dtype = copy_info->dtype_mlx();
    ASSERT_TRUE(dtype.has_value());
    EXPECT_EQ(copy_info->file_range.first % parly_mlx::dtype_size(*dtype), 0u);
    EXPECT_EQ(std::string(base + copy_info->file_range.first, copy_info->byte_len()),
              source_bytes.substr(tensor.file_range.first, tensor.byte_len()));
    EXPECT_EQ(mlx_array_nbytes(array->raw()), tensor.byte_len());
  }
  auto norm = mapped->array("decoder.norm.weight");
  ASSERT_TRUE(norm.has_value());
  const float* values = mlx_array_data_float32(norm->raw());
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(reinterpret_cast<const char*>(values),
            base + mapped->catalog().find("decoder.norm.weight")->file_range.first);
  EXPECT_EQ(std::vector<float>(values, values + 4), (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(MmapAlignedCopyTest, MetadataKeepsOtherMembersAndGetsFreshIdentityValues) {
  struct Case {
    const char* label;
    nlohmann::json source_metadata;  // null: the source has none
    nlohmann::json kept;             // members expected besides the identity keys
  };
  const std::vector<Case> cases = {
      {"no metadata", nullptr, nlohmann::json::object()},
      {"empty metadata", nlohmann::json::object(), nlohmann::json::object()},
      {"other members and an old identity",
       {{"format", "pt"},
        {"parly_mmap_aligned_source_file_bytes", "1"},
        {"parly_mmap_aligned_source_modified_unix_nanos", 2}},
       {{"format", "pt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_source(0);
    SafetensorsParts parts = split_safetensors(read_file(source));
    nlohmann::json header = nlohmann::json::parse(parts.header);
    if (c.source_metadata.is_null()) {
      header.erase("__metadata__");
    } else {
      header["__metadata__"] = c.source_metadata;
    }
    // An odd-length header leaves the 4-byte tensors off their boundary.
    std::string text = header.dump();
    if ((text.size() + 8) % 2 == 0) text += " ";
    write_file(source, join_safetensors(text, parts.data));

    auto ensured = ensure_mmap_aligned_safetensors_path(source);
    ASSERT_TRUE(ensured.has_value()) << ensured.error().message();
    EXPECT_EQ(*ensured, sidecar());
    auto identity = mmap_aligned_source_identity(source);
    ASSERT_TRUE(identity.has_value());
    nlohmann::json expected = c.kept;
    expected["parly_mmap_aligned_source_file_bytes"] = std::to_string(identity->file_bytes);
    expected["parly_mmap_aligned_source_modified_unix_nanos"] = decimal_u128(identity->modified_unix_nanos);
    EXPECT_EQ(sidecar_metadata(), expected);
  }
}

TEST_F(MmapAlignedCopyTest, MetadataThatIsNotAnObjectIsRefusedBeforeWriting) {
  write_source(0);
  SafetensorsParts parts = split_safetensors(read_file(source));
  nlohmann::json header = nlohmann::json::parse(parts.header);
  header["__metadata__"] = {1, 2};
  std::string text = header.dump();
  if ((text.size() + 8) % 2 == 0) text += " ";
  write_file(source, join_safetensors(text, parts.data));

  auto ensured = ensure_mmap_aligned_safetensors_path(source);
  ASSERT_FALSE(ensured.has_value());
  EXPECT_EQ(ensured.error().message(),
            "safetensors __metadata__ must be an object for mmap alignment: " + source.string());
  EXPECT_FALSE(fs::exists(sidecar()));
  EXPECT_THAT(temp_files(), IsEmpty());
}

TEST_F(MmapAlignedCopyTest, ATouchedSourceMakesTheCopyStaleAndItIsReplacedByRename) {
  write_source(2);
  ASSERT_TRUE(ensure_mmap_aligned_safetensors_path(source).has_value());
  // Someone maps the current copy, as a running server would.
  auto old_mapping = parly_mlx::MmapSafetensors::load(sidecar(), Stream::default_cpu());
  ASSERT_TRUE(old_mapping.has_value()) << old_mapping.error();
  auto old_norm = old_mapping->array("decoder.norm.weight");
  ASSERT_TRUE(old_norm.has_value());
  const auto old_inode = inode_of(sidecar());

  // A new download: same layout, other values, a later modification time.
  write_source(2, 42.0f);
  fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(5));
  auto stale = existing_mmap_aligned_safetensors_path(source);
  ASSERT_TRUE(stale.has_value()) << stale.error().message();
  EXPECT_EQ(*stale, std::nullopt);

  auto rewritten = ensure_mmap_aligned_safetensors_path(source);
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error().message();
  EXPECT_NE(inode_of(sidecar()), old_inode);
  auto fresh = existing_mmap_aligned_safetensors_path(source);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, std::optional<fs::path>(sidecar()));

  // The old mapping still sees the old file's bytes; a new one sees the new values.
  EXPECT_EQ(mlx_array_data_float32(old_norm->raw())[0], 1.0f);
  auto new_mapping = parly_mlx::MmapSafetensors::load(sidecar(), Stream::default_cpu());
  ASSERT_TRUE(new_mapping.has_value()) << new_mapping.error();
  auto new_norm = new_mapping->array("decoder.norm.weight");
  ASSERT_TRUE(new_norm.has_value());
  EXPECT_EQ(mlx_array_data_float32(new_norm->raw())[0], 42.0f);
}

TEST_F(MmapAlignedCopyTest, IdentityMatchNeedsBothKeysAsExactDigitStrings) {
  write_source(2);
  ASSERT_TRUE(ensure_mmap_aligned_safetensors_path(source).has_value());
  auto identity = mmap_aligned_source_identity(source);
  ASSERT_TRUE(identity.has_value());
  const std::string bytes_text = std::to_string(identity->file_bytes);
  const std::string nanos_text = decimal_u128(identity->modified_unix_nanos);
  const SafetensorsParts parts = split_safetensors(read_file(sidecar()));
  const nlohmann::json header = nlohmann::json::parse(parts.header);
  struct Case {
    const char* label;
    nlohmann::json metadata;  // null: no __metadata__ member
    bool matches;
  };
  const std::vector<Case> cases = {
      {"both keys",
       {{std::string(kAlignedSourceFileBytesKey), bytes_text}, {std::string(kAlignedSourceModifiedKey), nanos_text}},
       true},
      {"modified time missing", {{std::string(kAlignedSourceFileBytesKey), bytes_text}}, false},
      {"modified time as a number",
       {{std::string(kAlignedSourceFileBytesKey), bytes_text},
        {std::string(kAlignedSourceModifiedKey), static_cast<std::uint64_t>(identity->modified_unix_nanos)}},
       false},
      {"size differs",
       {{std::string(kAlignedSourceFileBytesKey), bytes_text + "0"},
        {std::string(kAlignedSourceModifiedKey), nanos_text}},
       false},
      {"leading zero",
       {{std::string(kAlignedSourceFileBytesKey), "0" + bytes_text},
        {std::string(kAlignedSourceModifiedKey), nanos_text}},
       false},
      {"metadata is a list", nlohmann::json::array({bytes_text, nanos_text}), false},
      {"no metadata", nullptr, false},
  };
  const fs::path probe = dir.path() / "probe.safetensors";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    nlohmann::json changed = header;
    if (c.metadata.is_null()) {
      changed.erase("__metadata__");
    } else {
      changed["__metadata__"] = c.metadata;
    }
    write_file(probe, join_safetensors(changed.dump(), parts.data));
    auto matches = mmap_aligned_sidecar_matches_source_identity(probe, *identity);
    ASSERT_TRUE(matches.has_value()) << matches.error().message();
    EXPECT_EQ(*matches, c.matches);
  }
}

TEST_F(MmapAlignedCopyTest, UnreadableSidecarHeadersAreErrors) {
  const MmapAlignedSourceIdentity identity{1, 2};
  const fs::path probe = dir.path() / "probe.safetensors";
  struct Case {
    const char* label;
    std::optional<std::string> bytes;  // none: no file
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "failed opening safetensors header " + probe.string() + ": "},
      {"short length", std::string("\x01\x00", 2), "failed reading safetensors header length " + probe.string() + ": "},
      {"length beyond the file", join_safetensors("{}", "").replace(0, 1, "\x40"),
       "failed reading safetensors header " + probe.string() + ": "},
      {"not JSON", join_safetensors("{nope", ""), "failed parsing safetensors header " + probe.string() + ": "},
      {"not an object", join_safetensors("[1]", ""), "failed parsing safetensors header " + probe.string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(probe);
    if (c.bytes) write_file(probe, *c.bytes);
    auto matches = mmap_aligned_sidecar_matches_source_identity(probe, identity);
    ASSERT_FALSE(matches.has_value());
    EXPECT_THAT(matches.error().message(), StartsWith(c.message_start));
  }
}

TEST_F(MmapAlignedCopyTest, BrokenSidecarsAreNotFoundButSourceErrorsAre) {
  write_source(2);
  // Unreadable or mismatching sidecars give no path.
  for (const std::string& junk : {std::string("garbage"), join_safetensors("{}", "")}) {
    write_file(sidecar(), junk);
    auto existing = existing_mmap_aligned_safetensors_path(source);
    ASSERT_TRUE(existing.has_value()) << existing.error().message();
    EXPECT_EQ(*existing, std::nullopt);
  }
  // ensure replaces such a sidecar.
  auto ensured = ensure_mmap_aligned_safetensors_path(source);
  ASSERT_TRUE(ensured.has_value()) << ensured.error().message();
  EXPECT_EQ(*ensured, sidecar());

  // A source that cannot be read is an error for both.
  const fs::path missing = dir.path() / "missing.safetensors";
  auto existing = existing_mmap_aligned_safetensors_path(missing);
  ASSERT_FALSE(existing.has_value());
  EXPECT_EQ(existing.error().message(), "mlx-c call failed in SafetensorsCatalog::load open: code -1");
  auto forced = ensure_mmap_aligned_safetensors_path(missing);
  ASSERT_FALSE(forced.has_value());
  EXPECT_EQ(forced.error().message(), "mlx-c call failed in SafetensorsCatalog::load open: code -1");
  auto identity = mmap_aligned_source_identity(missing);
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error().message(),
            "failed reading safetensors source metadata " + missing.string() + ": No such file or directory");
}

TEST_F(MmapAlignedCopyTest, TooLittleSpaceWritesNothing) {
  constexpr std::size_t kFiveMiB = std::size_t{5} << 20;
  write_safetensors(
      source, {TensorBytes{"big", "U8", {static_cast<std::int64_t>(kFiveMiB)}, std::vector<std::uint8_t>(kFiveMiB, 3)},
               TensorBytes{"w", "F32", {1}, f32_bytes({1})}});
  shift_data_area(source, 2);
  FixedFreeSpace ten_mib(std::uint64_t{10} << 20);
  auto ensured = ensure_mmap_aligned_safetensors_path(source);
  ASSERT_FALSE(ensured.has_value());
  EXPECT_THAT(ensured.error().message(),
              StartsWith("insufficient free space for mmap-aligned safetensors sidecar " + sidecar().string() +
                         ": need at least 69.0 MB including 64.0 MB headroom, "
                         "available 10.0 MB"));
  EXPECT_FALSE(fs::exists(sidecar()));
  EXPECT_THAT(temp_files(), IsEmpty());
}

TEST_F(MmapAlignedCopyTest, AFailedInstallRemovesTheTemporaryFile) {
  write_source(2);
  // A non-empty folder where the copy should go: everything up to the rename succeeds.
  fs::create_directories(sidecar());
  write_file(sidecar() / "keep", "x");
  auto ensured = ensure_mmap_aligned_safetensors_path(source);
  ASSERT_FALSE(ensured.has_value());
  const fs::path temp = mmap_aligned_sidecar_temp_path(sidecar(), static_cast<std::uint64_t>(::getpid()));
  EXPECT_THAT(ensured.error().message(), StartsWith("failed installing mmap-aligned safetensors copy " + temp.string() +
                                                    " -> " + sidecar().string() + ": "));
  EXPECT_THAT(temp_files(), IsEmpty());
  EXPECT_TRUE(fs::is_directory(sidecar()));
  EXPECT_EQ(read_file(sidecar() / "keep"), "x");
}

TEST_F(MmapAlignedCopyTest, WriterRefusesAHeaderThatChangedUnderIt) {
  write_source(2);
  auto catalog = SafetensorsCatalog::load(source);
  ASSERT_TRUE(catalog.has_value());
  auto identity = mmap_aligned_source_identity(source);
  ASSERT_TRUE(identity.has_value());
  shift_data_area(source, 4);
  auto written = write_aligned_safetensors_header_copy(source, sidecar(), *catalog, *identity);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(),
            "safetensors header length changed while preparing mmap alignment copy: " + source.string());
  EXPECT_FALSE(fs::exists(sidecar()));
  EXPECT_THAT(temp_files(), IsEmpty());
}

TEST_F(MmapAlignedCopyTest, WriterCreatesMissingFolders) {
  write_source(2);
  auto catalog = SafetensorsCatalog::load(source);
  ASSERT_TRUE(catalog.has_value());
  auto identity = mmap_aligned_source_identity(source);
  ASSERT_TRUE(identity.has_value());
  const fs::path nested = dir.path() / "a" / "b" / "model.aligned.safetensors";
  auto written = write_aligned_safetensors_header_copy(source, nested, *catalog, *identity);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  auto copy = SafetensorsCatalog::load(nested);
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(safetensors_catalogs_have_same_payload(*catalog, *copy));

  // A file where a folder must go.
  write_file(dir.path() / "plain", "x");
  auto blocked = write_aligned_safetensors_header_copy(
      source, dir.path() / "plain" / "sub" / "model.aligned.safetensors", *catalog, *identity);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().message(), StartsWith("failed creating mmap-aligned safetensors dir " +
                                                    (dir.path() / "plain" / "sub").string() + ": "));
}

TEST_F(MmapAlignedCopyTest, AShardedIndexIsNeverAligned) {
  const fs::path index = dir.path() / "model.safetensors.index.json";
  write_file(index, R"({"weight_map":{}})");
  auto existing = existing_mmap_aligned_safetensors_path(index);
  ASSERT_TRUE(existing.has_value()) << existing.error().message();
  EXPECT_EQ(*existing, std::nullopt);
  auto prepared = Model::prepare_mmap_weights_artifact(index);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ(*prepared, std::nullopt);
  auto forced = ensure_mmap_aligned_safetensors_path(index);
  ASSERT_FALSE(forced.has_value());
  EXPECT_EQ(forced.error().message(),
            "voxparly mmap weights require a single safetensors shard, got index " + index.string());
}

TEST_F(MmapAlignedCopyTest, PrepareWritesTheCopyForAnUnalignedSource) {
  write_source(2);
  auto prepared = Model::prepare_mmap_weights_artifact(source);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ(*prepared, std::optional<fs::path>(sidecar()));
}

}  // namespace
}  // namespace voxparly::mmap_tests
