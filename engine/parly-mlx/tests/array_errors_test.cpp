// Error values and small companions of the array handle: display and debug forms, the engine's
// general error with its context chain, element-type names, path conversion for MLX's file
// functions, and the native shim's Metal availability query.
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "array_test_support.h"
#include "lib/error.h"
#include "mlx/c/parly/device.h"

namespace parly_mlx::array_tests {
namespace {

// Each row gives one error three expected texts: to_string, debug_string and the stream operator,
// which must print the same as to_string.
TEST(MlxErrorTest, DisplayAndDebugForms) {
  struct Case {
    MlxError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {{1, "mlx_add"}, "mlx-c call failed in mlx_add: code 1", R"(MlxError { code: 1, context: "mlx_add" })"},
      {{-1, "Array::zeros shape"},
       "mlx-c call failed in Array::zeros shape: code -1",
       R"(MlxError { code: -1, context: "Array::zeros shape" })"},
      {{2, "mlx_map_string_to_array_get"},
       "mlx-c call failed in mlx_map_string_to_array_get: code 2",
       R"(MlxError { code: 2, context: "mlx_map_string_to_array_get" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    std::ostringstream out;
    out << c.error;
    EXPECT_EQ(out.str(), c.display);
  }
}

// Copy-initialising an Error from an MlxError needs an implicit conversion, so this also breaks at
// compile time if that conversion is made explicit. With no context added there are no causes, and
// chain() is then the message alone, without a separator.
TEST(EngineErrorTest, WrapsMlxErrorAsItsDisplayForm) {
  const Error error = MlxError{1, "mlx_add"};
  EXPECT_EQ(error.message(), "mlx-c call failed in mlx_add: code 1");
  EXPECT_EQ(error.chain(), "mlx-c call failed in mlx_add: code 1");
}

// Each with_context call makes its text the new message and pushes the previous message to the
// front of the causes. The causes therefore run from the newest context to the root, and chain()
// joins message and causes in that order with ": ". Here "decode step" is the message, "encode
// audio chunk" the first cause and the MLX error's display form the last.
TEST(EngineErrorTest, ContextIsAddedOnTheWayUp) {
  MlxResult<int> inner = std::unexpected(MlxError{-1, "Array::slice shape"});
  // The input is an MlxResult while the output is a Result, so this call converts the error type
  // and adds the context in one step.
  Result<int> middle = with_context(inner, "encode audio chunk");
  Result<int> outer = with_context(middle, "decode step");
  ASSERT_FALSE(outer.has_value());
  EXPECT_EQ(outer.error().message(), "decode step");
  EXPECT_EQ(outer.error().causes(),
            (std::vector<std::string>{"encode audio chunk", "mlx-c call failed in Array::slice shape: code -1"}));
  EXPECT_EQ(outer.error().chain(), "decode step: encode audio chunk: mlx-c call failed in Array::slice shape: code -1");

  // A success passes through with its value untouched and the context text is dropped.
  Result<int> fine = with_context(Result<int>(7), "unused");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(*fine, 7);

  // into_error changes the error type without adding context, so the MLX text stays the message
  // and the causes stay empty.
  Result<void> lifted = into_error(MlxResult<void>(std::unexpected(MlxError{3, "mlx_eval"})));
  ASSERT_FALSE(lifted.has_value());
  EXPECT_TRUE(lifted.error().causes().empty());
  EXPECT_EQ(lifted.error().message(), "mlx-c call failed in mlx_eval: code 3");
}

TEST(EngineErrorTest, KeepsItsKindThroughEveryContext) {
  // The kind is set once, where the error is created. Two contexts then replace the message, yet
  // callers must still be able to branch on the kind, so with_context has to carry it over.
  Result<int> failed = std::unexpected(Error("too little audio", ErrorKind::no_audio_tokens));
  failed = with_context(failed, "encode window");
  failed = with_context(failed, "ingest chunk");
  const Error& error = failed.error();
  EXPECT_EQ(error.message(), "ingest chunk");
  EXPECT_EQ(error.causes(), (std::vector<std::string>{"encode window", "too little audio"}));
  EXPECT_EQ(error.kind(), ErrorKind::no_audio_tokens);
  EXPECT_EQ(error.chain(), "ingest chunk: encode window: too little audio");

  // An error converted from an MlxError has no kind of its own and gets the general one.
  const Error plain = MlxError{2, "mlx_eval"};
  EXPECT_EQ(plain.message(), "mlx-c call failed in mlx_eval: code 2");
  EXPECT_TRUE(plain.causes().empty());
  EXPECT_EQ(plain.kind(), ErrorKind::general);
}

TEST(DTypeTest, CodesNamesAndSizes) {
  struct Case {
    int code;
    DType dtype;
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {
      {0, DType::Bool, "Bool", 1},          {1, DType::Uint8, "Uint8", 1},          {2, DType::Uint16, "Uint16", 2},
      {3, DType::Uint32, "Uint32", 4},      {4, DType::Uint64, "Uint64", 8},        {5, DType::Int8, "Int8", 1},
      {6, DType::Int16, "Int16", 2},        {7, DType::Int32, "Int32", 4},          {8, DType::Int64, "Int64", 8},
      {9, DType::Float16, "Float16", 2},    {10, DType::Float32, "Float32", 4},     {11, DType::Float64, "Float64", 8},
      {12, DType::BFloat16, "BFloat16", 2}, {13, DType::Complex64, "Complex64", 8},
  };
  // The codes must equal the runtime's mlx_dtype numbering, because the loop casts them straight
  // to that enum. A shifted entry would show up as a wrong size or a failed round trip.
  for (const auto& c : cases) {
    EXPECT_EQ(dtype_code(c.dtype), c.code);
    EXPECT_EQ(dtype_from_code(c.code), c.dtype);
    EXPECT_EQ(dtype_name(c.dtype), c.name);
    EXPECT_EQ(dtype_size(c.dtype), c.size);
    // The runtime agrees on every element size.
    EXPECT_EQ(mlx_dtype_size(static_cast<mlx_dtype>(c.code)), c.size) << c.name;
  }
  // Valid codes run from 0 to 13. These are the nearest values outside that range, and they must
  // give no type rather than a cast to an unnamed enumerator.
  EXPECT_EQ(dtype_from_code(-1), std::nullopt);
  EXPECT_EQ(dtype_from_code(14), std::nullopt);
}

TEST(PathToCStringTest, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The literal with the truncated sequence is split before "a", because a hex escape takes every
  // hex digit that follows and would swallow the letter. In the 0xF4 0x90 row the second byte
  // would put the value above U+10FFFF, so the lead byte is invalid alone and each of the four
  // bytes gets its own replacement.
  const Case cases[] = {
      {"/models/tiny/consolidated.safetensors", "/models/tiny/consolidated.safetensors"},
      {"/m/caf\xC3\xA9/\xF0\x9F\x98\x80.st", "/m/caf\xC3\xA9/\xF0\x9F\x98\x80.st"},
      {"/m/\xFF.st", "/m/" + fffd + ".st"},
      // An overlong form: both bytes are invalid on their own.
      {"/\xC0\x80", "/" + fffd + fffd},
      // A surrogate: the lead byte and each continuation byte are replaced separately.
      {"/\xED\xA0\x80", "/" + fffd + fffd + fffd},
      // A truncated sequence is one maximal invalid part.
      {"/\xF0\x9F\x98"
       "a",
       "/" + fffd + "a"},
      {"/\xE2\x82", "/" + fffd},
      {"/\xF4\x90\x80\x80", "/" + fffd + fffd + fffd + fffd},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto result = path_to_cstring(std::filesystem::path(c.bytes));
    ASSERT_TRUE(result.has_value()) << c.bytes;
    EXPECT_EQ(*result, c.expected);
  }
}

TEST(PathToCStringTest, EmbeddedNulFails) {
  // The explicit length 11 keeps the NUL and the "b" after it. Without it the string would end at
  // the NUL and the test would pass the valid path "/models/a".
  auto result = path_to_cstring(std::filesystem::path(std::string("/models/a\0b", 11)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), MlxError::check("path_to_cstring"));
}

// Sets or clears the runtime's switch that makes the device report Metal as unavailable, and
// restores the earlier value when dropped.
class MetalSwitch {
 public:
  explicit MetalSwitch(bool unavailable) {
    const char* old = std::getenv(kName);
    // The value is copied because a later setenv or unsetenv may invalidate the pointer getenv
    // returned. An empty old_ records that the variable was not set at all.
    if (old != nullptr) old_ = old;
    if (unavailable) {
      setenv(kName, "1", 1);
    } else {
      unsetenv(kName);
    }
  }
  ~MetalSwitch() {
    // A variable that was set to an empty string is restored as such, while one that was unset is
    // removed again; the optional keeps the two cases apart.
    if (old_) {
      setenv(kName, old_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
  }

 private:
  static constexpr const char* kName = "PARLY_MLX_SYS_METAL_UNAVAILABLE";
  std::optional<std::string> old_;
};

TEST(MetalAvailabilityTest, ShimWritesTheAnswer) {
  RecordingErrorHandler errors;
  // The answer has to change within one process, so the query must read the switch afresh on each
  // call. The pass with false expects a machine where Metal works.
  for (bool unavailable : {false, true}) {
    MetalSwitch metal(unavailable);
    // 7 is neither possible answer, so a call that returns success without writing is caught.
    uint8_t out = 7;
    EXPECT_EQ(mlx_parly_metal_is_available(&out), 0);
    EXPECT_EQ(out, unavailable ? 0 : 1);

    // The stream is created while the switch is still in force; metal restores the environment at
    // the end of each pass.
    auto stream = Stream::default_for_available_device();
    ASSERT_TRUE(stream.has_value()) << stream.error();
    EXPECT_EQ(mlx_stream_device_type(stream->raw()), unavailable ? MLX_CPU : MLX_GPU);
  }
  EXPECT_TRUE(errors.messages.empty());
}

TEST(MetalAvailabilityTest, NullOutputIsReportedWithTheShimsPosition) {
  RecordingErrorHandler errors;
  EXPECT_EQ(mlx_parly_metal_is_available(nullptr), 1);
  ASSERT_EQ(errors.messages.size(), 1u);
  const std::string& msg = errors.messages[0];
  const std::string prefix = "mlx_parly_metal_is_available received null output at ";
  // rfind with start position 0 matches only at the beginning, which makes this a prefix check.
  // What follows the prefix is the source position, a path and a line number.
  ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  const std::string where = msg.substr(prefix.size());
  EXPECT_NE(where.find("mlx-cpu/src/shim/"), std::string::npos) << msg;
  EXPECT_NE(where.find(".cpp:"), std::string::npos) << msg;
  // The text after the last colon must be the line number. atoi gives 0 when no digits are there,
  // so anything above 0 proves a number was written.
  EXPECT_GT(std::atoi(where.substr(where.rfind(':') + 1).c_str()), 0) << msg;
}

}  // namespace
}  // namespace parly_mlx::array_tests
