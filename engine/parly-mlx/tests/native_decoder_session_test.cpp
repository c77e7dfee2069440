// NativeDecoderSession and the bridge's native services: the wrapper's own checks and their
// order (before any shim call), casts to the session's type, failures of the shim surfacing with
// their status and context, the device-token embedding and the standalone attention.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "array_test_support.h"
#include "lib/native_decoder_session.h"
#include "lib/quantized_matrix.h"
#include "mlx/c/mlx.h"

namespace parly_mlx::array_tests {
namespace {

NativeDecoderSessionConfig config(int32_t hidden, uint8_t dtype) {
  return NativeDecoderSessionConfig{2, 4, 2, 4, hidden, hidden, 8, dtype};
}

class NativeSessionBridge : public ArrayTest {
 protected:
  NativeDecoderSession make(int32_t hidden, uint8_t dtype) {
    auto s = NativeDecoderSession::create(config(hidden, dtype), cpu);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
    return std::move(*s);
  }
  Array typed(const std::vector<float>& values, const std::vector<int32_t>& shape, DType t) {
    auto a = f32(values, shape).astype(t, cpu);
    EXPECT_TRUE(a.has_value());
    return std::move(*a);
  }
  Array u32(const std::vector<uint32_t>& words, const std::vector<int32_t>& shape) {
    return Array::from_raw(mlx_array_new_data(words.data(), shape.data(), static_cast<int>(shape.size()), MLX_UINT32));
  }
  // A 4-bit table of `rows` x `dim` with group 8: nibble of (row, i) = (row + i) % 16,
  // scale 0.5 per group g of a row r: 0.5 + r, bias -1.
  QuantizedMatrix table(int32_t rows, int32_t dim, DType scale_type) {
    std::vector<uint32_t> words(static_cast<size_t>(rows * dim / 8), 0);
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t i = 0; i < dim; ++i) {
        const uint32_t q = static_cast<uint32_t>((r + i) % 16);
        words[static_cast<size_t>((r * dim + i) / 8)] |= q << (4 * (i % 8));
      }
    }
    std::vector<float> scales, biases;
    for (int32_t r = 0; r < rows; ++r) {
      for (int32_t g = 0; g < dim / 8; ++g) {
        scales.push_back(0.5f + static_cast<float>(r));
        biases.push_back(-1.0f);
      }
    }
    auto m =
        QuantizedMatrix::from_parts_q4_affine(u32(words, {rows, dim / 8}), typed(scales, {rows, dim / 8}, scale_type),
                                              typed(biases, {rows, dim / 8}, scale_type), 8, 4);
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }
  static float table_value(int32_t r, int32_t i) {
    return static_cast<float>((r + i) % 16) * (0.5f + static_cast<float>(r)) - 1.0f;
  }
};

TEST_F(NativeSessionBridge, CreateFailureCarriesStatusAndContext) {
  NativeDecoderSessionConfig bad = config(8, 11);
  auto s = NativeDecoderSession::create(bad, cpu);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), (MlxError{1, "mlx_parly_decoder_session_create"}));
  ASSERT_FALSE(errors.messages.empty());
  EXPECT_EQ(errors.messages.back().rfind("invalid native decoder session config at ", 0), 0u) << errors.messages.back();
}

TEST_F(NativeSessionBridge, MovedSessionIsFreedOnce) {
  NativeDecoderSession a = make(8, 10);
  mlx_parly_decoder_session* raw = a.raw();
  NativeDecoderSession b = std::move(a);
  EXPECT_EQ(a.raw(), nullptr);
  EXPECT_EQ(b.raw(), raw);
  b = make(8, 9);  // the first session is freed here, once
  EXPECT_EQ(b.config().dtype, 9);
}

TEST_F(NativeSessionBridge, LoadHiddenAcceptsAnyShapeOfTheWidthAndCasts) {
  NativeDecoderSession s = make(6, 9);
  const std::vector<float> v = {1, 2, 3, 4, 5, 6};
  // Any shape with hidden_dim elements; float32 into a float16 session is cast first.
  for (const auto& shape : {std::vector<int32_t>{1, 1, 6}, std::vector<int32_t>{6}, std::vector<int32_t>{2, 3}}) {
    auto r = s.load_hidden(f32(v, shape), 1, cpu);
    EXPECT_TRUE(r.has_value()) << r.error();
  }
  struct Bad {
    std::vector<int32_t> shape;
    int32_t slot;
    MlxError error;
  };
  const std::vector<Bad> bad = {
      {{1, 5}, 0, MlxError::check("session load_hidden x shape")},
      {{7}, 0, MlxError::check("session load_hidden x shape")},
      // Passes the wrapper; the shim refuses the slot.
      {{6}, 2, MlxError{1, "mlx_parly_decoder_session_load_hidden"}},
  };
  for (const Bad& b : bad) {
    std::vector<float> values(1, 0.0f);
    int64_t n = 1;
    for (int32_t d : b.shape) n *= d;
    values.assign(static_cast<size_t>(n), 1.0f);
    const size_t reports = errors.messages.size();
    auto r = s.load_hidden(f32(values, b.shape), b.slot, cpu);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), b.error);
    // The wrapper's own checks make no shim call, so nothing is reported for them.
    EXPECT_EQ(errors.messages.size(), reports + (b.error.code == -1 ? 0u : 1u));
  }
}

TEST_F(NativeSessionBridge, CopyScratchChecksAndRange) {
  NativeDecoderSession s = make(4, 10);  // scratch of 3 x 4 elements
  const size_t reports = errors.messages.size();
  auto none = s.copy_scratch(0, 0, cpu);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), MlxError::check("session copy_scratch len"));
  EXPECT_EQ(errors.messages.size(), reports);

  auto ok = s.copy_scratch(8, 4, cpu);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->shape(), (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(ok->dtype().value(), DType::Float32);

  auto past = s.copy_scratch(9, 4, cpu);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), (MlxError{1, "mlx_parly_decoder_session_copy_scratch"}));
  EXPECT_EQ(errors.messages.back().rfind("native decoder session copy scratch range exceeds buffer", 0), 0u);
}

TEST_F(NativeSessionBridge, EmbeddingLoadChecksInOrder) {
  NativeDecoderSession s = make(16, 10);
  QuantizedMatrix m = table(5, 16, DType::BFloat16);
  Array audio = f32(std::vector<float>(32, 0.25f), {2, 16});
  Array narrow = f32({1, 2, 3}, {1, 3});
  Array flat = f32(std::vector<float>(16, 0.0f), {16});

  // bf16 scales are cast to the session's float32; the load succeeds.
  auto good = s.load_q4_embedding_with_audio_row(m, 3, audio, 1, 0, cpu);
  EXPECT_TRUE(good.has_value()) << good.error();

  QuantizedMatrix eight = table(5, 16, DType::Float32);
  eight.bits = 8;
  QuantizedMatrix flat_scales = table(5, 16, DType::Float32);
  flat_scales.scales = f32(std::vector<float>(10, 1.0f), {10});
  QuantizedMatrix wide = table(5, 16, DType::Float32);
  wide.group_size = 1 << 30;
  struct Case {
    const char* name;
    const QuantizedMatrix* m;
    int32_t token;
    const Array* audio;
    int32_t audio_row;
    int32_t slot;
    const char* context;
  };
  const Case cases[] = {
      {"bits", &eight, 0, &audio, 0, 0, "session q4 embedding params"},
      {"scales 1-d", &flat_scales, 0, &audio, 0, 0, "session q4 embedding scales shape"},
      {"width past 32 bits", &wide, 0, &audio, 0, 0, "session q4 embedding dim"},
      {"token = rows", &m, 5, &audio, 0, 0, "session q4 embedding shape"},
      {"negative token", &m, -1, &audio, 0, 0, "session q4 embedding shape"},
      {"slot 2", &m, 0, &audio, 0, 2, "session q4 embedding shape"},
      {"audio 1-d", &m, 0, &flat, 0, 0, "session q4 embedding audio shape"},
      // -1 is below the audio's row count, so the width is still checked here (the shim
      // itself would accept it).
      {"row -1 narrow audio", &m, 0, &narrow, -1, 0, "session q4 embedding audio dim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.load_q4_embedding_with_audio_row(*c.m, c.token, *c.audio, c.audio_row, c.slot, cpu);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), MlxError::check(c.context));
  }
  // Past the audio rows no audio is added and the width is not looked at.
  auto past = s.load_q4_embedding_with_audio_row(m, 2, narrow, 1, 1, cpu);
  EXPECT_TRUE(past.has_value()) << past.error();
}

TEST_F(NativeSessionBridge, EmbeddingFromDeviceToken) {
  for (DType scale_type : {DType::Float32, DType::Float16, DType::BFloat16}) {
    SCOPED_TRACE(static_cast<int>(scale_type));
    QuantizedMatrix m = table(6, 16, scale_type);
    std::vector<float> audio_values(3 * 16);
    for (size_t i = 0; i < audio_values.size(); ++i) audio_values[i] = 0.125f * static_cast<float>(i % 7);
    Array audio = f32(audio_values, {3, 16});
    Array token = i32({4, 1}, {2});  // the first id is the one read
    auto row = m.q4_embedding_with_audio_from_token(token, audio, 2, cpu);
    ASSERT_TRUE(row.has_value()) << row.error();
    EXPECT_EQ(row->shape(), (std::vector<int32_t>{1, 16}));
    EXPECT_EQ(row->dtype().value(), scale_type == DType::Float16 ? DType::Float16 : DType::Float32);
    const std::vector<float> got = read(*row);
    for (int i = 0; i < 16; ++i) {
      EXPECT_NEAR(got[i], table_value(4, i) + audio_values[2 * 16 + i], 1e-2) << i;
    }
    // Row = audio rows: the plain embedding.
    auto plain = read(m.q4_embedding_with_audio_from_token(token, audio, 3, cpu));
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(plain[i], table_value(4, i), 1e-2) << i;
    // An id outside the table gives zeros, audio row or not.
    auto far = read(m.q4_embedding_with_audio_from_token(i32({70000}, {1}), audio, 0, cpu));
    EXPECT_EQ(far, std::vector<float>(16, 0.0f));
  }
}

TEST_F(NativeSessionBridge, AttentionPathsAndCasts) {
  const int32_t heads = 8, kv_heads = 2, hd = 4;
  std::vector<float> v_values(kv_heads * hd);
  for (size_t i = 0; i < v_values.size(); ++i) v_values[i] = static_cast<float>(i) - 3.0f;
  Array q = f32(std::vector<float>(heads * hd, 0.5f), {1, heads * hd});
  Array k = f32(std::vector<float>(kv_heads * hd, 0.25f), {kv_heads, 1, hd});
  Array v = f32(v_values, {kv_heads, 1, hd});
  struct Case {
    const char* name;
    DType q, k, v;
    DType out;
  };
  for (const Case& c : {Case{"all f32", DType::Float32, DType::Float32, DType::Float32, DType::Float32},
                        Case{"all f16", DType::Float16, DType::Float16, DType::Float16, DType::Float16},
                        Case{"f16 q k, f32 v", DType::Float16, DType::Float16, DType::Float32, DType::Float32},
                        Case{"bf16 q", DType::BFloat16, DType::Float32, DType::Float32, DType::Float32}}) {
    SCOPED_TRACE(c.name);
    auto out = native_decoder_attention(*q.astype(c.q, cpu), *k.astype(c.k, cpu), *v.astype(c.v, cpu), heads, kv_heads,
                                        hd, 1, cpu, 0.5f);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->shape(), (std::vector<int32_t>{1, heads * hd}));
    EXPECT_EQ(out->dtype().value(), c.out);
    // One position: heads 0-3 read key/value head 0, heads 4-7 head 1.
    const std::vector<float> got = read(*out);
    for (int h = 0; h < heads; ++h) {
      for (int d = 0; d < hd; ++d) EXPECT_EQ(got[h * hd + d], v_values[(h / 4) * hd + d]);
    }
  }
  const size_t reports = errors.messages.size();
  auto bad = native_decoder_attention(q, k, v, heads, 0, hd, 1, cpu, 0.5f);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), MlxError::check("native_decoder_attention dims"));
  EXPECT_EQ(errors.messages.size(), reports);
  // Sizes the arrays do not have reach the shim, which refuses them with its status.
  auto short_kv = native_decoder_attention(q, k, v, heads, kv_heads, hd, 3, cpu, 0.5f);
  ASSERT_FALSE(short_kv.has_value());
  EXPECT_EQ(short_kv.error(), (MlxError{1, "mlx_parly_decoder_attention_f32"}));
}

}  // namespace
}  // namespace parly_mlx::array_tests
