// The native decoder session's C functions: buffer arithmetic at create, the order of checks of
// every function and the texts they report, loading hidden slots, reading the scratch back, a
// command buffer failure surfacing as a reported failure, the stage switches' reading rule, and
// the two standalone services.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mlx/c/parly/decoder_session.h"
#include "shim/shim_internal.h"
#include "native_support.h"
#include "runtime_support.h"

namespace {

using rt_test::Arr;
using namespace native_test;

// The deleter drops the status that the free function returns. unique_ptr does not call a deleter
// for a null pointer, so a session whose create failed needs no special case here.
struct SessionFree {
  void operator()(mlx_parly_decoder_session* s) const { mlx_parly_decoder_session_free(s); }
};
using SessionPtr = std::unique_ptr<mlx_parly_decoder_session, SessionFree>;

// The fields are filled by position: 2 layers, 4 query heads, 2 key/value heads, head dim 4, the
// hidden and ffn widths, 6 token positions, and the dtype code, where 9 is float16 and 10 is
// float32. Reordering the struct's int32 fields would still compile here, so this line has to
// follow such a change.
mlx_parly_decoder_session_config config(int32_t hidden, int32_t ffn, int32_t dtype) {
  return {2, 4, 2, 4, hidden, ffn, 6, dtype};
}

// Nothing here compares the shape with the number of words, so the caller must keep the product of
// the shape equal to words.size().
Arr u32(const std::vector<uint32_t>& words, const std::vector<int>& shape) {
  return Arr(mlx_array_new_data(words.data(), shape.data(), static_cast<int>(shape.size()), MLX_UINT32));
}

class NativeSessionTest : public rt_test::RuntimeTest {
 protected:
  // EXPECT does not return, so a failed create is recorded and a null pointer goes back to the
  // test. A test that reads the session's fields needs its own ASSERT on the pointer first, as
  // BufferSizes has.
  SessionPtr create(const mlx_parly_decoder_session_config& c) {
    mlx_parly_decoder_session* s = nullptr;
    EXPECT_EQ(mlx_parly_decoder_session_create(&s, &c, stream_.get()), 0) << last_error();
    return SessionPtr(s);
  }
  // The reported text without its source position, which must be the shim's own.
  std::string reported() const {
    // An error without the shim's path gets a prefix, so comparing it with a plain message fails
    // while the whole text is still printed. Otherwise the cut keeps what stands before the
    // position: "bad x at engine/mlx-cpu/src/shim/a.cpp" becomes "bad x".
    const std::string e = last_error();
    const auto at = e.find(" at engine/mlx-cpu/src/shim/");
    return at == std::string::npos ? "(no shim position) " + e : e.substr(0, at);
  }
};

TEST_F(NativeSessionTest, CreateRefusesInvalidConfig) {
  struct Bad {
    const char* name;
    mlx_parly_decoder_session_config c;
  };
  // Each entry spoils one field and leaves the others valid, so the shared message can only come
  // from the field in the name.
  for (const Bad& b :
       {Bad{"ffn 0", config(8, 0, 9)}, Bad{"dtype 11", config(8, 8, 11)}, Bad{"layers 0", {0, 4, 2, 4, 8, 8, 6, 10}},
        Bad{"max tokens -1", {1, 4, 2, 4, 8, 8, -1, 10}}, Bad{"head dim 0", {1, 4, 2, 0, 8, 8, 6, 10}}}) {
    SCOPED_TRACE(b.name);
    // The pointer starts as a non-null dummy, so finding null afterwards proves that a refused
    // create overwrites the output. The dummy must never be dereferenced or freed.
    auto* out = reinterpret_cast<mlx_parly_decoder_session*>(0x1);
    EXPECT_EQ(mlx_parly_decoder_session_create(&out, &b.c, stream_.get()), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(reported(), "invalid native decoder session config");
  }
  mlx_parly_decoder_session* out = nullptr;
  EXPECT_EQ(mlx_parly_decoder_session_create(&out, nullptr, stream_.get()), 1);
  EXPECT_EQ(reported(), "native decoder session create received null input");
  // The config is valid here, which leaves the empty stream as the only thing to refuse.
  const auto good = config(8, 8, 10);
  EXPECT_EQ(mlx_parly_decoder_session_create(&out, &good, mlx_stream{nullptr}), 1);
  EXPECT_EQ(reported(), "expected a non-empty mlx_stream");
  // Freeing null counts as success, so cleanup code can call the function without testing the
  // pointer.
  EXPECT_EQ(mlx_parly_decoder_session_free(nullptr), 0);
}

TEST_F(NativeSessionTest, BufferSizes) {
  // Expected bytes follow from the config: hidden is two slots of H elements, scratch is three
  // times the larger of H and F, the cache is layers x key/value heads x head dim x positions x 2
  // for keys and values, and history is 4 bytes per position. Rope entries take 4 bytes whatever
  // the dtype, with one entry per pair of head elements and at least one.
  struct Sizes {
    mlx_parly_decoder_session_config c;
    uint64_t hidden, scratch, cache, history, rope;
  };
  // The two rows make different widths win. With H 3 and F 5 the scratch follows F; with H 16 and
  // F 8 it follows H, giving 3 x 16 x 4 = 192 bytes. The cache comes to 384 bytes in the first row
  // and 240 in the second, and both use fewer key/value heads than query heads, so counting the
  // wrong heads would double the result.
  for (const Sizes& s : {
           // float16, H 3, F 5: scratch 3 x 5 x 2 = 30 bytes, hidden 2 x 3 x 2 = 12 bytes.
           Sizes{{2, 4, 2, 4, 3, 5, 6, 9}, 12, 30, 2ull * 2 * 4 * 6 * 2 * 2, 24, 8},
           // float32, head_dim 1: one rope entry of 4 bytes.
           Sizes{{3, 2, 1, 1, 16, 8, 10, 10}, 128, 192, 3ull * 1 * 1 * 10 * 2 * 4, 40, 4},
       }) {
    SessionPtr session = create(s.c);
    ASSERT_TRUE(session);
    // The recorded byte count and the length of the allocated buffer are separate values, so both
    // are compared. If they drifted apart, range checks based on one would not protect the other.
    EXPECT_EQ(session->hidden_bytes, s.hidden);
    EXPECT_EQ(session->hidden_buffer.length(), s.hidden);
    EXPECT_EQ(session->scratch_bytes, s.scratch);
    EXPECT_EQ(session->scratch_buffer.length(), s.scratch);
    EXPECT_EQ(session->kv_cache_bytes, s.cache);
    EXPECT_EQ(session->token_history_bytes, s.history);
    EXPECT_EQ(session->rope_bytes, s.rope);
    EXPECT_EQ(session->rope_cos.length(), s.rope);
    EXPECT_EQ(session->argmax_index.length(), 4u);
    // No logits storage exists right after create; the empty buffer and the capacity of 0 have to
    // agree.
    EXPECT_FALSE(session->logits_buffer);
    EXPECT_EQ(session->logits_capacity, 0);
  }
}

TEST_F(NativeSessionTest, LoadHiddenCopiesIntoSlot) {
  for (int32_t dtype : {9, 10}) {
    SCOPED_TRACE(dtype);
    SessionPtr s = create(config(5, 7, dtype));
    // The first five values are exact in float16 as well as float32, so both dtypes can be
    // compared without a tolerance. The array may hold more than H elements: the sixth belongs to
    // no slot, since slot 1 is the last one in the buffer.
    const std::vector<float> v = {1.5f, -2.0f, 3.25f, 0.5f, 8.0f, 99.0f};  // one extra element
    Arr x = rt_test::typed(v, {1, 6}, dtype == 9 ? MLX_FLOAT16 : MLX_FLOAT32);
    ASSERT_EQ(mlx_parly_decoder_session_load_hidden(s.get(), x.get(), 1, stream_.get()), 0) << last_error();
    const auto* base = static_cast<const std::byte*>(s->hidden_buffer.contents());
    for (int i = 0; i < 5; ++i) {
      float got = 0;
      // Slot 1 starts after H elements of slot 0, which is 5 x 2 = 10 bytes for float16 and 5 x 4
      // = 20 bytes for float32. memcpy reads the element without casting the byte pointer to
      // another type.
      if (dtype == 9) {
        uint16_t h;
        std::memcpy(&h, base + 10 + 2 * i, 2);
        got = from_half(h);
      } else {
        std::memcpy(&got, base + 20 + 4 * i, 4);
      }
      EXPECT_EQ(got, v[i]);
    }
  }
}

TEST_F(NativeSessionTest, LoadHiddenChecksInOrder) {
  SessionPtr s = create(config(4, 4, 9));
  Arr good = rt_test::typed({1, 2, 3, 4}, {4}, MLX_FLOAT16);
  Arr f32 = rt_test::f32({1, 2, 3, 4}, {4});
  Arr small = rt_test::typed({1, 2, 3}, {3}, MLX_FLOAT16);
  Arr wide = rt_test::typed({1, 2, 3, 4, 5, 6, 7, 8}, {2, 4}, MLX_FLOAT16);
  Arr strided;
  // Transposing {2, 4} gives {4, 2} with 8 elements, more than the 4 a slot needs. The array is
  // also float16, so neither size nor dtype can be the reason for the refusal, only the layout.
  ASSERT_EQ(mlx_transpose(strided.out(), wide.get(), stream_.get()), 0);
  Arr empty;
  struct Case {
    const char* name;
    mlx_parly_decoder_session* session;
    mlx_array x;
    int32_t slot;
    const char* message;
  };
  for (const Case& c : {
           Case{"null session", nullptr, good.get(), 0, "native decoder session load hidden received null session"},
           // The slot is checked before the array, even an empty one.
           Case{"slot 2", s.get(), empty.get(), 2, "invalid native decoder session hidden slot"},
           Case{"slot -1", s.get(), good.get(), -1, "invalid native decoder session hidden slot"},
           Case{"empty", s.get(), empty.get(), 0, "expected a non-empty mlx_array"},
           Case{"float32 into float16", s.get(), f32.get(), 0, "native decoder session load hidden dtype mismatch"},
           Case{"transposed", s.get(), strided.get(), 0,
                "native decoder session load hidden requires row-contiguous array"},
           Case{"short", s.get(), small.get(), 1, "native decoder session load hidden array size mismatch"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mlx_parly_decoder_session_load_hidden(c.session, c.x, c.slot, stream_.get()), 1);
    EXPECT_EQ(reported(), c.message);
  }
}

// A dispatch that fails on the device (status 5) fails the operation with the command buffer's
// error text, reported like any other failure.
TEST_F(NativeSessionTest, DeviceFailureSurfacesAsReportedFailure) {
  SessionPtr s = create(config(4, 4, 10));
  Arr x = rt_test::f32({1, 2, 3, 4}, {4});
  // The injected fault replaces the result of the copy kernel that a float32 load dispatches. The
  // object stays in scope for the second load as well, so that load succeeds only because the
  // fault is used up by the first.
  device::testing::FaultInjection fault("mlx_parly_copy_f32_kernel", 0, "injected device fault");
  EXPECT_EQ(mlx_parly_decoder_session_load_hidden(s.get(), x.get(), 0, stream_.get()), 1);
  EXPECT_TRUE(fault.fired());
  EXPECT_EQ(reported(), "injected device fault");
  // The next operation runs normally.
  EXPECT_EQ(mlx_parly_decoder_session_load_hidden(s.get(), x.get(), 0, stream_.get()), 0);
}

// Holds one quantized table twice: m for computing expected values on the host, and the three
// arrays that the functions under test take. The arrays are built from m, so m must stay the first
// member, because members are initialized in the order they are declared.
struct EmbeddingTable {
  Q4 m;
  Arr w, scales, biases;
  // Eight 4-bit codes fit in one uint32 word, so a row of 16 codes takes 2 words. Scales and
  // biases have one entry per group, also 2 per row when the group is 8.
  EmbeddingTable(int rows, int dim, int group, bool half)
      : m(make_q4(rows, dim, group, half, 17)),
        w(u32(m.words(), {rows, dim / 8})),
        scales(rt_test::typed(m.scales, {rows, dim / group}, half ? MLX_FLOAT16 : MLX_FLOAT32)),
        biases(rt_test::typed(m.biases, {rows, dim / group}, half ? MLX_FLOAT16 : MLX_FLOAT32)) {}
  // Decodes one weight as code x scale + bias, with the scale and bias of its group. For token 3
  // and element 9 with 2 groups of 8 per row, the group index is 3 x 2 + 9 / 8 = 7.
  float value(int token, int i) const {
    const size_t g = static_cast<size_t>(token * m.groups() + i / m.group);
    return static_cast<float>(m.q(token, i)) * m.scales[g] + m.biases[g];
  }
};

TEST_F(NativeSessionTest, LoadQ4EmbeddingWritesRowPlusAudio) {
  SessionPtr s = create(config(16, 16, 10));
  EmbeddingTable t(5, 16, 8, false);
  const std::vector<float> audio_values = random_floats(2 * 16, 3);
  Arr audio = rt_test::f32(audio_values, {2, 16});
  Arr narrow = rt_test::f32({1, 2, 3}, {1, 3});
  auto hidden = [&](int slot, int i) {
    float v;
    std::memcpy(&v, static_cast<const std::byte*>(s->hidden_buffer.contents()) + (slot * 16 + i) * 4, 4);
    return v;
  };
  // After the arrays come 5 rows, width 16, group 8, token 3, then 2 audio rows of width 16, audio
  // row 1 and hidden slot 1. Token, audio row and slot are neighbouring integers of the same type,
  // so swapping them would still compile.
  ASSERT_EQ(mlx_parly_decoder_session_load_q4_embedding(s.get(), t.w.get(), t.scales.get(), t.biases.get(), audio.get(),
                                                        5, 16, 8, 3, 2, 16, 1, 1, stream_.get()),
            0)
      << last_error();
  // The comparison is exact, so the kernel has to produce the same float32 as this host
  // expression. Audio row 1 starts at element 16 of the flat values.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(hidden(1, i), t.value(3, i) + audio_values[16 + i]);
  // Row -1: no audio, and the audio's width is not looked at.
  ASSERT_EQ(mlx_parly_decoder_session_load_q4_embedding(s.get(), t.w.get(), t.scales.get(), t.biases.get(),
                                                        narrow.get(), 5, 16, 8, 4, 1, 3, -1, 0, stream_.get()),
            0)
      << last_error();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(hidden(0, i), t.value(4, i));
}

TEST_F(NativeSessionTest, LoadQ4EmbeddingChecksInOrder) {
  SessionPtr s = create(config(16, 16, 10));
  EmbeddingTable t(5, 16, 8, false);
  // This table has the same shape as the float32 one, so passing its scales changes the dtype and
  // nothing else.
  EmbeddingTable half(5, 16, 8, true);
  Arr audio = rt_test::f32(random_floats(32, 1), {2, 16});
  // Three words fall short of the 5 x 16 / 8 = 10 that the table needs.
  Arr short_w = u32({1, 2, 3}, {3});
  Arr empty;
  struct Case {
    const char* name;
    mlx_array w, scales;
    int32_t rows, hidden, group, token, audio_rows, audio_dim, audio_row, slot;
    const char* message;
  };
  const char* dims = "invalid native decoder session q4 embedding dimensions";
  // The scales passed as weights have 5 x 2 = 10 elements, exactly as many as the packed words, so
  // that case can fail only on the uint32 requirement. A group of 6 leaves a remainder of 4 in a
  // width of 16. The width of 8 fits the group but not this session, whose hidden width is 16.
  for (const Case& c : {
           Case{"token = rows", t.w.get(), t.scales.get(), 5, 16, 8, 5, 2, 16, 0, 0, dims},
           Case{"slot 2", t.w.get(), t.scales.get(), 5, 16, 8, 0, 2, 16, 0, 2, dims},
           Case{"negative slot", t.w.get(), t.scales.get(), 5, 16, 8, 0, 2, 16, 0, -1, dims},
           Case{"group not dividing", t.w.get(), t.scales.get(), 5, 16, 6, 0, 2, 16, 0, 0, dims},
           Case{"width of another session", t.w.get(), t.scales.get(), 5, 8, 8, 0, 2, 16, 0, 0, dims},
           Case{"audio width", t.w.get(), t.scales.get(), 5, 16, 8, 0, 2, 8, 1, 0,
                "native decoder session q4 embedding audio dim mismatch"},
           Case{"empty weight", empty.get(), t.scales.get(), 5, 16, 8, 0, 2, 16, 0, 0,
                "expected a non-empty mlx_array"},
           Case{"scales not uint32 weight", t.scales.get(), t.scales.get(), 5, 16, 8, 0, 2, 16, 0, 0,
                "native decoder session q4 embedding requires uint32 packed weights"},
           Case{"half scales", t.w.get(), half.scales.get(), 5, 16, 8, 0, 2, 16, 0, 0,
                "native decoder session q4 embedding dtype mismatch"},
           Case{"short weight", short_w.get(), t.scales.get(), 5, 16, 8, 0, 2, 16, 0, 0,
                "native decoder session q4 embedding array size mismatch"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mlx_parly_decoder_session_load_q4_embedding(s.get(), c.w, c.scales, t.biases.get(), audio.get(), c.rows,
                                                          c.hidden, c.group, c.token, c.audio_rows, c.audio_dim,
                                                          c.audio_row, c.slot, stream_.get()),
              1);
    EXPECT_EQ(reported(), c.message);
  }
}

TEST_F(NativeSessionTest, CopyScratch) {
  SessionPtr s = create(config(3, 5, 9));  // scratch of 15 halves
  // The test fills the scratch through the host pointer, with each element holding its own index.
  // The small integers are exact in float16, so a copied value tells which offset it came from.
  auto* scratch = static_cast<uint16_t*>(s->scratch_buffer.contents());
  for (int i = 0; i < 15; ++i) scratch[i] = to_half(static_cast<float>(i));
  Arr out = rt_test::typed(std::vector<float>(4, 0.0f), {1, 4}, MLX_FLOAT16);
  // Offset 11 with count 4 ends at element 15, the last range that fits. The first case below
  // moves it by one, to 12 + 4 = 16, and must be refused.
  ASSERT_EQ(mlx_parly_decoder_session_copy_scratch(out.get(), s.get(), 11, 4, stream_.get()), 0) << last_error();
  EXPECT_EQ(rt_test::values(out), (std::vector<double>{11, 12, 13, 14}));

  Arr f32 = rt_test::f32({0, 0, 0, 0}, {4});
  Arr empty;
  struct Case {
    const char* name;
    mlx_array out;
    int32_t offset, count;
    mlx_stream stream;
    const char* message;
  };
  // Count 5 from offset 0 lies inside the scratch but exceeds the 4 elements of the output, so it
  // gets the output message and not the range message. In the last case everything but the stream
  // is valid.
  for (const Case& c : {
           Case{"one past the end", out.get(), 12, 4, stream_.get(),
                "native decoder session copy scratch range exceeds buffer"},
           Case{"count 0", out.get(), 0, 0, stream_.get(), "invalid native decoder session copy scratch range"},
           Case{"negative offset", out.get(), -1, 1, stream_.get(),
                "invalid native decoder session copy scratch range"},
           Case{"empty out", empty.get(), 0, 1, stream_.get(), "expected a non-empty mlx_array"},
           Case{"float32 out", f32.get(), 0, 4, stream_.get(), "native decoder session copy scratch output mismatch"},
           Case{"out too small", out.get(), 0, 5, stream_.get(), "native decoder session copy scratch output mismatch"},
           Case{"empty stream", out.get(), 0, 4, mlx_stream{nullptr}, "expected a non-empty mlx_stream"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mlx_parly_decoder_session_copy_scratch(c.out, s.get(), c.offset, c.count, c.stream), 1);
    EXPECT_EQ(reported(), c.message);
  }
}

TEST(NativeEnvFlag, ExactWordsOnly) {
  struct Case {
    std::optional<std::string_view> value;
    bool fallback;
    bool expected;
  };
  // For recognized words the fallback is the opposite of the expected result, so returning the
  // fallback by mistake would show. "TRUE", " 1", "OFF" and "1 " fall back as well: folding case
  // or trimming blanks would turn "TRUE" into true and "OFF" into false, against the values
  // expected here.
  for (const Case& c :
       {Case{std::nullopt, true, true}, Case{"", false, false}, Case{"1", false, true}, Case{"true", false, true},
        Case{"yes", false, true}, Case{"on", false, true}, Case{"0", true, false}, Case{"false", true, false},
        Case{"no", true, false}, Case{"off", true, false}, Case{"TRUE", false, false}, Case{" 1", false, false},
        Case{"OFF", true, true}, Case{"1 ", true, true}, Case{"maybe", true, true}}) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : "unset");
    EXPECT_EQ(parly::shim::env_flag_value(c.value, c.fallback), c.expected);
  }
}

// ---- standalone services ----

TEST_F(NativeSessionTest, DecoderAttentionChecksInOrder) {
  // One head of dim 8 gives a query of 8 elements, and a sequence of 2 gives 2 x 8 = 16 for keys
  // and for values. The same kv array serves as both.
  Arr q = rt_test::f32(random_floats(8, 1), {1, 8});
  Arr kv = rt_test::f32(random_floats(16, 2), {1, 2, 8});
  Arr out = rt_test::f32(std::vector<float>(8, 0.0f), {1, 8});
  Arr q16 = rt_test::typed(random_floats(8, 1), {1, 8}, MLX_FLOAT16);
  Arr short_kv = rt_test::f32(random_floats(8, 2), {8});
  Arr wide = rt_test::f32(random_floats(16, 2), {2, 8});
  Arr strided;
  // The transposed array has shape {8, 2} and the required 16 float32 elements, so only its layout
  // can be refused.
  ASSERT_EQ(mlx_transpose(strided.out(), wide.get(), stream_.get()), 0);
  Arr empty;
  struct Case {
    const char* name;
    mlx_array q, k;
    int32_t seq;
    const char* message;
  };
  for (const Case& c : {
           Case{"seq 0", q.get(), kv.get(), 0, "invalid native decoder attention dimensions"},
           Case{"empty q", empty.get(), kv.get(), 2, "expected a non-empty mlx_array"},
           Case{"half q", q16.get(), kv.get(), 2, "native decoder attention f32 requires float32 arrays"},
           Case{"transposed k", q.get(), strided.get(), 2,
                "native decoder attention f32 requires row-contiguous arrays"},
           Case{"short k", q.get(), short_kv.get(), 2, "native decoder attention f32 array size mismatch"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mlx_parly_decoder_attention_f32(out.get(), c.q, c.k, kv.get(), 1, 1, 8, c.seq, 1.0f, stream_.get()), 1);
    EXPECT_EQ(reported(), c.message);
  }
  EXPECT_EQ(mlx_parly_decoder_attention_f16(out.get(), q.get(), kv.get(), kv.get(), 1, 1, 8, 2, 1.0f, stream_.get()),
            1);
  EXPECT_EQ(reported(), "native decoder attention f16 requires float16 arrays");
  // The same arrays are accepted by the f32 function once nothing is wrong with them. Only the
  // status is checked here, not the attention result.
  ASSERT_EQ(mlx_parly_decoder_attention_f32(out.get(), q.get(), kv.get(), kv.get(), 1, 1, 8, 2, 0.5f, stream_.get()), 0)
      << last_error();
}

TEST_F(NativeSessionTest, EmbeddingServiceFromDeviceToken) {
  EmbeddingTable t(6, 16, 8, true);
  // The audio is rounded to half precision on the host first, so the values used for the expected
  // sums equal those stored in the float16 array.
  const std::vector<float> audio_values = [] {
    auto v = random_floats(2 * 16, 4);
    for (auto& e : v) e = round_half(e);
    return v;
  }();
  Arr audio = rt_test::typed(audio_values, {2, 16}, MLX_FLOAT16);
  // The output starts at 5.0, so an element the kernel leaves unwritten does not pass for a
  // result.
  Arr out = rt_test::typed(std::vector<float>(16, 5.0f), {1, 16}, MLX_FLOAT16);
  Arr token = rt_test::i32({4}, {1});
  ASSERT_EQ(mlx_parly_q4_embedding_add_audio_from_token(out.get(), token.get(), t.w.get(), t.scales.get(),
                                                        t.biases.get(), audio.get(), 6, 16, 8, 2, 16, 0, stream_.get()),
            0)
      << last_error();
  const auto got = rt_test::values(out);
  for (int i = 0; i < 16; ++i) {
    // The expected value is the float32 sum rounded once to half precision. Rounding the embedding
    // before adding the audio could differ in the last bit and break this exact comparison.
    EXPECT_EQ(got[i], round_half(t.value(4, i) + audio_values[i])) << i;
  }
  // An id past the vocabulary gives zeros, even with an audio row in range.
  Arr far = rt_test::i32({70000}, {1});
  // The token is data in an array, and an id of 70000 against 6 rows is not a reported error: the
  // call returns 0. The output still holds the previous result at this point, so the zeros must
  // have been written by this call.
  ASSERT_EQ(mlx_parly_q4_embedding_add_audio_from_token(out.get(), far.get(), t.w.get(), t.scales.get(), t.biases.get(),
                                                        audio.get(), 6, 16, 8, 2, 16, 1, stream_.get()),
            0)
      << last_error();
  EXPECT_EQ(rt_test::values(out), std::vector<double>(16, 0.0));

  // Checks: an audio row in range must match the width; row -1 takes any width.
  Arr narrow = rt_test::typed({1, 2, 3}, {1, 3}, MLX_FLOAT16);
  EXPECT_EQ(mlx_parly_q4_embedding_add_audio_from_token(out.get(), token.get(), t.w.get(), t.scales.get(),
                                                        t.biases.get(), narrow.get(), 6, 16, 8, 1, 3, 0, stream_.get()),
            1);
  EXPECT_EQ(reported(), "native q4 embedding audio dim mismatch");
  EXPECT_EQ(
      mlx_parly_q4_embedding_add_audio_from_token(out.get(), token.get(), t.w.get(), t.scales.get(), t.biases.get(),
                                                  narrow.get(), 6, 16, 8, 1, 3, -1, stream_.get()),
      0)
      << last_error();
  // The output has the required 16 elements, so float32 against the float16 scales, biases and
  // audio is the only mismatch.
  Arr f32_out = rt_test::f32(std::vector<float>(16, 0.0f), {16});
  EXPECT_EQ(mlx_parly_q4_embedding_add_audio_from_token(f32_out.get(), token.get(), t.w.get(), t.scales.get(),
                                                        t.biases.get(), audio.get(), 6, 16, 8, 2, 16, 0, stream_.get()),
            1);
  EXPECT_EQ(reported(), "native q4 embedding requires matching scales/biases/audio/out dtype");
  // The value 4 would be a valid id; the refusal is for the float32 type alone.
  Arr f_token = rt_test::f32({4}, {1});
  EXPECT_EQ(mlx_parly_q4_embedding_add_audio_from_token(out.get(), f_token.get(), t.w.get(), t.scales.get(),
                                                        t.biases.get(), audio.get(), 6, 16, 8, 2, 16, 0, stream_.get()),
            1);
  EXPECT_EQ(reported(), "native q4 embedding requires int32 token");
  EXPECT_EQ(mlx_parly_q4_embedding_add_audio_from_token(out.get(), token.get(), t.w.get(), t.scales.get(),
                                                        t.biases.get(), audio.get(), 6, 16, 6, 2, 16, 0, stream_.get()),
            1);
  EXPECT_EQ(reported(), "invalid native q4 embedding dimensions");
}

}  // namespace
