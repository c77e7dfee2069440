// Holders of a decoder key/value cache keep their rows while later tokens extend it: the rows of
// one token are written behind a cache's rows instead of copying the cache, and that must never
// reach a cache someone still holds (a clone, a branch fed another token, a trimmed cut).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "decoder_test_support.h"

namespace voxparly::decoder_tests {
namespace {

using parly_tools::QuantMode;

const std::vector<std::int32_t> kIds = {1, 17, 250, 32, 32, 99, 300, 5};

class DecoderCacheHoldersTest : public ::testing::Test, protected DecoderRuntimeMembers {
 protected:
  DecoderCacheHoldersTest() : DecoderRuntimeMembers({QuantMode::Q4}) {}

  // `id` fed at position `at` against caches holding the `held` newest of the `at` tokens.
  StepResult step(const std::vector<DecoderKvCache>& caches, std::int32_t id, std::uint64_t at, std::uint64_t held) {
    return run_rows(*runtime_, input_rows(*runtime_, {id}, audio_, at, stream_), &caches, at - held, std::nullopt,
                    stream_);
  }

  // The same tokens fed as one block from an empty cache: the reference of any cache path.
  StepResult prefill(const std::vector<std::int32_t>& ids) {
    return run_rows(*runtime_, input_rows(*runtime_, ids, audio_, 0, stream_), nullptr, 0, std::nullopt, stream_);
  }

  static std::vector<DecoderKvCache> clones(const std::vector<DecoderKvCache>& caches) {
    std::vector<DecoderKvCache> out;
    for (const auto& cache : caches) out.push_back(must(cache.try_clone(), "clone"));
    return out;
  }

  Array audio_ = audio_rows(12, 64);
};

TEST_F(DecoderCacheHoldersTest, EarlierHoldersKeepTheirRowsWhileLaterTokensAreAdded) {
  const StepResult first = prefill({kIds[0], kIds[1], kIds[2]});
  const StepResult b = step(first.caches, kIds[3], 3, 3);
  const auto held_b = host_caches(b.caches);
  const std::vector<DecoderKvCache> b_clone = clones(b.caches);

  // A straight run: each step extends the cache the previous one returned.
  const StepResult c = step(b.caches, kIds[4], 4, 4);
  const auto held_c = host_caches(c.caches);
  const StepResult d = step(c.caches, kIds[5], 5, 5);
  const auto held_d = host_caches(d.caches);
  expect_same_caches(host_caches(b.caches), held_b, "b after c and d");
  expect_same_caches(host_caches(c.caches), held_c, "c after d");

  // A branch: the clone of b fed another token at the position c's token took.
  const StepResult branch = step(b_clone, kIds[7], 4, 4);
  const StepResult branch_ref = prefill({kIds[0], kIds[1], kIds[2], kIds[3], kIds[7]});
  expect_same_caches(host_caches(branch.caches), host_caches(branch_ref.caches), "branch");
  ASSERT_EQ(branch_ref.ids.size(), 5U);
  EXPECT_EQ(branch.ids.back(), branch_ref.ids.back());
  expect_same_caches(host_caches(b.caches), held_b, "b after the branch");
  expect_same_caches(host_caches(b_clone), held_b, "b's clone after the branch");
  expect_same_caches(host_caches(c.caches), held_c, "c after the branch");
  expect_same_caches(host_caches(d.caches), held_d, "d after the branch");

  // A window cut of d extended by the next token.
  std::vector<DecoderKvCache> window = clones(d.caches);
  ASSERT_TRUE(Model::left_trim_decoder_caches_to_window(window, 2, stream_));
  const StepResult windowed = step(window, kIds[6], 6, 2);
  ASSERT_EQ(windowed.caches.front().cached_tokens, 3U);
  expect_same_caches(host_caches(d.caches), held_d, "d after the window step");

  // A cut back to five tokens (as a verification that accepted fewer does), then another token
  // where d already holds one.
  std::vector<DecoderKvCache> cut = clones(d.caches);
  ASSERT_TRUE(Model::trim_speculative_decoder_caches(cut, 5, stream_));
  const StepResult recut = step(cut, kIds[7], 5, 5);
  const StepResult recut_ref = prefill({kIds[0], kIds[1], kIds[2], kIds[3], kIds[4], kIds[7]});
  expect_same_caches(host_caches(recut.caches), host_caches(recut_ref.caches), "cut");
  expect_same_caches(host_caches(d.caches), held_d, "d after the cut step");
  expect_same_caches(host_caches(c.caches), held_c, "c at the end");
  expect_same_caches(host_caches(b.caches), held_b, "b at the end");
}

// Caches fed token by token equal one prefill of the same tokens, also across the points where a
// cache outgrows the room behind its rows.
TEST_F(DecoderCacheHoldersTest, LongRunsEqualOnePrefill) {
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < 300; ++i) ids.push_back(kIds[(i * 5) % kIds.size()]);
  audio_ = audio_rows(static_cast<std::int32_t>(ids.size()), 64);
  StepResult run = prefill({ids[0]});
  for (std::size_t i = 1; i < ids.size(); ++i) {
    run = step(run.caches, ids[i], i, i);
  }
  const StepResult whole = prefill(ids);
  expect_same_caches(host_caches(run.caches), host_caches(whole.caches), "caches");
  EXPECT_EQ(run.ids.back(), whole.ids.back());
}

}  // namespace
}  // namespace voxparly::decoder_tests
