// Block-wise attention against a naive softmax over the full score matrix, computed here in
// double: masks of every kind, grouped key/value heads, sinks, and rows that see nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "kernels/attention.h"

namespace parly::mlxrt::kernels {
namespace {

struct Inputs {
  std::vector<float> q, k, v, mask, sinks;
  std::vector<uint8_t> keep;
};

std::vector<float> randn(size_t n, std::mt19937& rng, float sd = 1.0f) {
  std::normal_distribution<float> d(0.0f, sd);
  std::vector<float> x(n);
  for (auto& e : x) e = d(rng);
  return x;
}

// Naive reference: full scores per (b, h, i), masked, softmax with the optional sink.
std::vector<double> reference(const AttentionArgs& a) {
  std::vector<double> out(a.b * a.hq * a.lq * a.dv, 0.0);
  const int64_t group = a.hq / a.hkv;
  for (int64_t b = 0; b < a.b; ++b)
    for (int64_t h = 0; h < a.hq; ++h)
      for (int64_t i = 0; i < a.lq; ++i) {
        const int64_t kh = h / group;
        std::vector<double> s(a.lk, -INFINITY);
        for (int64_t j = 0; j < a.lk; ++j) {
          const int64_t mo =
              b * a.mask_strides[0] + h * a.mask_strides[1] + i * a.mask_strides[2] + j * a.mask_strides[3];
          if (a.mask_kind == MaskKind::Causal && j > i + a.lk - a.lq) continue;
          if (a.mask_kind == MaskKind::Keep && static_cast<const uint8_t*>(a.mask)[mo] == 0) continue;
          double dot = 0;
          for (int64_t d = 0; d < a.d; ++d)
            dot += double(a.q[((b * a.hq + h) * a.lq + i) * a.d + d]) * a.k[((b * a.hkv + kh) * a.lk + j) * a.d + d];
          s[j] = dot * a.scale;
          if (a.mask_kind == MaskKind::Additive) s[j] += static_cast<const float*>(a.mask)[mo];
        }
        double mx = a.sinks ? a.sinks[h] : -INFINITY;
        for (double x : s) mx = std::max(mx, x);
        if (mx == -INFINITY) continue;  // nothing visible: zeros
        double den = a.sinks ? std::exp(a.sinks[h] - mx) : 0.0;
        for (double x : s) den += std::exp(x - mx);
        for (int64_t j = 0; j < a.lk; ++j) {
          const double p = std::exp(s[j] - mx) / den;
          for (int64_t d = 0; d < a.dv; ++d)
            out[((b * a.hq + h) * a.lq + i) * a.dv + d] += p * a.v[((b * a.hkv + kh) * a.lk + j) * a.dv + d];
        }
      }
  return out;
}

struct Case {
  const char* name;
  int64_t b, hq, hkv, lq, lk, d, dv;
  MaskKind mask;
  bool sinks;
};

class Attention : public ::testing::TestWithParam<Case> {};

TEST_P(Attention, MatchesNaiveSoftmax) {
  const Case c = GetParam();
  std::mt19937 rng(42);
  Inputs in;
  in.q = randn(c.b * c.hq * c.lq * c.d, rng);
  in.k = randn(c.b * c.hkv * c.lk * c.d, rng);
  in.v = randn(c.b * c.hkv * c.lk * c.dv, rng);
  AttentionArgs a;
  a.b = c.b;
  a.hq = c.hq;
  a.hkv = c.hkv;
  a.lq = c.lq;
  a.lk = c.lk;
  a.d = c.d;
  a.dv = c.dv;
  a.scale = 1.0f / std::sqrt(static_cast<float>(c.d));
  a.mask_kind = c.mask;
  if (c.mask == MaskKind::Keep) {
    // One [lq, lk] pattern broadcast over batch and heads; row 1 sees nothing at all.
    in.keep.resize(c.lq * c.lk);
    for (size_t i = 0; i < in.keep.size(); ++i) in.keep[i] = (rng() % 3) != 0;
    if (c.lq > 1) std::fill(in.keep.begin() + c.lk, in.keep.begin() + 2 * c.lk, 0);
    a.mask = in.keep.data();
    a.mask_strides[2] = c.lk;
    a.mask_strides[3] = 1;
  } else if (c.mask == MaskKind::Additive) {
    // Per head, broadcast over batch, with some -inf entries.
    in.mask = randn(c.hq * c.lq * c.lk, rng, 2.0f);
    for (size_t i = 0; i < in.mask.size(); i += 7) in.mask[i] = -INFINITY;
    a.mask = in.mask.data();
    a.mask_strides[1] = c.lq * c.lk;
    a.mask_strides[2] = c.lk;
    a.mask_strides[3] = 1;
  }
  if (c.sinks) {
    in.sinks = randn(c.hq, rng, 2.0f);
    a.sinks = in.sinks.data();
  }
  a.q = in.q.data();
  a.k = in.k.data();
  a.v = in.v.data();
  std::vector<float> out(c.b * c.hq * c.lq * c.dv, NAN);
  a.out = out.data();
  attention_f32(a);
  const auto ref = reference(a);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], ref[i], 2e-5) << c.name << " at " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, Attention,
                         ::testing::Values(Case{"no_mask", 1, 2, 2, 5, 9, 16, 16, MaskKind::None, false},
                                           Case{"causal_square", 1, 4, 1, 40, 40, 32, 32, MaskKind::Causal, false},
                                           Case{"causal_fewer_queries", 2, 4, 2, 3, 70, 64, 64, MaskKind::Causal,
                                                false},
                                           Case{"causal_more_queries", 1, 2, 1, 6, 4, 8, 8, MaskKind::Causal,
                                                false},  // early rows see nothing
                                           Case{"bool_mask", 2, 4, 2, 5, 37, 16, 24, MaskKind::Keep, false},
                                           Case{"float_mask", 1, 6, 3, 4, 50, 16, 16, MaskKind::Additive, false},
                                           Case{"gqa_decode", 1, 32, 8, 1, 100, 128, 128, MaskKind::None, false},
                                           Case{"sinks", 1, 4, 2, 7, 33, 16, 16, MaskKind::Causal, true},
                                           Case{"sinks_masked_rows", 1, 2, 1, 4, 10, 8, 8, MaskKind::Keep, true},
                                           Case{"odd_head_dim", 1, 3, 3, 5, 5, 20, 12, MaskKind::None, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A causal prefill computes every query row exactly as a one-row step over the same keys would.
TEST(Attention, CausalPrefillEqualsSingleRowSteps) {
  std::mt19937 rng(7);
  const int64_t hq = 4, hkv = 2, t = 45, d = 32;
  auto q = randn(hq * t * d, rng), k = randn(hkv * t * d, rng), v = randn(hkv * t * d, rng);
  AttentionArgs a;
  a.hq = hq;
  a.hkv = hkv;
  a.lq = t;
  a.lk = t;
  a.d = d;
  a.dv = d;
  a.scale = 0.2f;
  a.mask_kind = MaskKind::Causal;
  a.q = q.data();
  a.k = k.data();
  a.v = v.data();
  std::vector<float> all(hq * t * d);
  a.out = all.data();
  attention_f32(a);
  for (int64_t i = 0; i < t; ++i) {
    // Step i: one query against the first i + 1 keys (copied out, as a cache would hold them).
    std::vector<float> qi(hq * d), ki(hkv * (i + 1) * d), vi(hkv * (i + 1) * d), oi(hq * d);
    for (int64_t h = 0; h < hq; ++h) std::memcpy(&qi[h * d], &q[(h * t + i) * d], d * 4);
    for (int64_t h = 0; h < hkv; ++h) {
      std::memcpy(&ki[h * (i + 1) * d], &k[h * t * d], (i + 1) * d * 4);
      std::memcpy(&vi[h * (i + 1) * d], &v[h * t * d], (i + 1) * d * 4);
    }
    AttentionArgs s = a;
    s.lq = 1;
    s.lk = i + 1;
    s.mask_kind = MaskKind::None;
    s.q = qi.data();
    s.k = ki.data();
    s.v = vi.data();
    s.out = oi.data();
    attention_f32(s);
    for (int64_t h = 0; h < hq; ++h)
      ASSERT_EQ(0, std::memcmp(&oi[h * d], &all[(h * t + i) * d], d * 4)) << "step " << i << " head " << h;
  }
}

// Every query row's result is its own: rows computed together (two at a time, sharing their keys
// and values) equal the same rows computed one by one, bit for bit, under every kind of mask but
// the causal one (which the prefill test above covers).
TEST(Attention, RowsTogetherEqualRowsAlone) {
  std::mt19937 rng(5);
  const int64_t hq = 4, hkv = 2, lq = 7, lk = 45, d = 64;
  auto q = randn(hq * lq * d, rng), k = randn(hkv * lk * d, rng), v = randn(hkv * lk * d, rng);
  std::vector<uint8_t> keep(hq * lq * lk);
  for (auto& x : keep) x = rng() % 5 != 0;
  std::vector<float> bias = randn(hq * lq * lk, rng);
  for (const MaskKind kind : {MaskKind::None, MaskKind::Keep, MaskKind::Additive}) {
    SCOPED_TRACE(static_cast<int>(kind));
    AttentionArgs a;
    a.hq = hq;
    a.hkv = hkv;
    a.lq = lq;
    a.lk = lk;
    a.d = d;
    a.dv = d;
    a.scale = 0.125f;
    a.mask_kind = kind;
    a.mask = kind == MaskKind::Keep ? static_cast<const void*>(keep.data()) : bias.data();
    a.mask_strides[1] = lq * lk;
    a.mask_strides[2] = lk;
    a.mask_strides[3] = 1;
    a.q = q.data();
    a.k = k.data();
    a.v = v.data();
    std::vector<float> all(hq * lq * d);
    a.out = all.data();
    attention_f32(a);
    for (int64_t h = 0; h < hq; ++h) {
      for (int64_t i = 0; i < lq; ++i) {
        // Query i of head h alone, against its own key/value head and the same mask row.
        const int64_t kvh = h / (hq / hkv);
        std::vector<float> oi(d);
        AttentionArgs one = a;
        one.hq = 1;
        one.hkv = 1;
        one.lq = 1;
        one.q = &q[(h * lq + i) * d];
        one.k = &k[kvh * lk * d];
        one.v = &v[kvh * lk * d];
        one.out = oi.data();
        const int64_t row = (h * lq + i) * lk;
        one.mask = kind == MaskKind::Keep ? static_cast<const void*>(keep.data() + row) : bias.data() + row;
        one.mask_strides[1] = 0;
        one.mask_strides[2] = 0;
        attention_f32(one);
        ASSERT_EQ(0, std::memcmp(oi.data(), &all[(h * lq + i) * d], d * 4)) << "head " << h << " query " << i;
      }
    }
  }
}

// A sliding window hides most keys from each query of a whole recording. The blocks of keys a
// row cannot see are skipped, so what they hold does not matter, not even NaN: the result equals,
// bit for bit, the one over the same window with other contents there.
TEST(Attention, KeysAWindowHidesAreNotRead) {
  std::mt19937 rng(9);
  const int64_t h = 2, t = 200, d = 64, window = 40;
  auto q = randn(h * t * d, rng), k = randn(h * t * d, rng), v = randn(h * t * d, rng);
  std::vector<float> additive(t * t, -std::numeric_limits<float>::infinity());
  std::vector<uint8_t> keep(t * t, 0);
  for (int64_t i = 0; i < t; ++i)
    for (int64_t j = std::max<int64_t>(0, i - window + 1); j <= i; ++j) {
      additive[i * t + j] = 0.0f;
      keep[i * t + j] = 1;
    }
  // Keys 64-95 (a whole block) are outside the window of queries 0-63 and 136-199 only.
  auto k_poisoned = k, v_poisoned = v;
  for (int64_t head = 0; head < h; ++head)
    for (int64_t j = 64; j < 96; ++j)
      for (int64_t c = 0; c < d; ++c) {
        k_poisoned[(head * t + j) * d + c] = std::numeric_limits<float>::quiet_NaN();
        v_poisoned[(head * t + j) * d + c] = std::numeric_limits<float>::quiet_NaN();
      }
  for (const MaskKind kind : {MaskKind::Additive, MaskKind::Keep}) {
    SCOPED_TRACE(static_cast<int>(kind));
    AttentionArgs a;
    a.hq = h;
    a.hkv = h;
    a.lq = t;
    a.lk = t;
    a.d = d;
    a.dv = d;
    a.scale = 0.125f;
    a.mask_kind = kind;
    a.mask = kind == MaskKind::Keep ? static_cast<const void*>(keep.data()) : additive.data();
    a.mask_strides[2] = t;
    a.mask_strides[3] = 1;
    a.q = q.data();
    a.k = k.data();
    a.v = v.data();
    std::vector<float> clean(h * t * d), poisoned(h * t * d);
    a.out = clean.data();
    attention_f32(a);
    a.k = k_poisoned.data();
    a.v = v_poisoned.data();
    a.out = poisoned.data();
    attention_f32(a);
    for (int64_t head = 0; head < h; ++head) {
      for (const auto& [from, to] : {std::pair<int64_t, int64_t>{0, 64}, {136, 200}}) {
        const int64_t at = (head * t + from) * d;
        EXPECT_EQ(0, std::memcmp(&clean[at], &poisoned[at], (to - from) * d * 4))
            << "head " << head << " queries " << from << "-" << to;
      }
    }
  }
}

// A key's score is the same wherever the key sits in its block (some runs of keys share one
// reduction, the rest are reduced one by one): with each key's value a one-hot row, the outputs
// are the keys' softmax weights, and a key copied to another place must get the very same weight.
TEST(Attention, AKeyScoresTheSameAnywhereInItsBlock) {
  std::mt19937 rng(11);
  const int64_t lk = 28, d = 64;
  for (int trial = 0; trial < 20; ++trial) {
    auto q = randn(d, rng), k = randn(lk * d, rng);
    const std::pair<int64_t, int64_t> copies[] = {{3, 17}, {15, 26}, {0, 20}};
    for (const auto& [from, to] : copies) std::memcpy(&k[to * d], &k[from * d], d * 4);
    std::vector<float> v(lk * lk, 0.0f), out(lk);
    for (int64_t j = 0; j < lk; ++j) v[j * lk + j] = 1.0f;
    AttentionArgs a;
    a.lq = 1;
    a.lk = lk;
    a.d = d;
    a.dv = lk;
    a.scale = 0.3f;
    a.q = q.data();
    a.k = k.data();
    a.v = v.data();
    a.out = out.data();
    attention_f32(a);
    for (const auto& [from, to] : copies) {
      EXPECT_EQ(std::bit_cast<uint32_t>(out[from]), std::bit_cast<uint32_t>(out[to]))
          << "trial " << trial << ": keys " << from << " and " << to;
    }
  }
}

}  // namespace
}  // namespace parly::mlxrt::kernels
