// The safetensors catalog against hand-made files: every malformed header must fail with the
// check that names it, and the quantised layout checks must accept exactly the layouts the
// engine's kernels read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lib/safetensors_catalog.h"

namespace parly_mlx {
namespace {

namespace fs = std::filesystem;

// Builds small safetensors files on disk, loads them through SafetensorsCatalog and compares the
// outcome with an expected error context or with the loaded records. The fixture owns one
// temporary folder per test. write_file frames a header with its length field and pads the data,
// while write_bytes leaves the framing to the caller. For the quantised layouts, q4_layout and
// mxfp8_layout describe the tensors, header_of turns them into JSON and a data length, and the
// loaded catalog is then asked for the tensor pair or triple under the prefix "m". The
// table-driven tests pin down which check reports first, so reordering checks in the catalog can
// break them.
class SafetensorsCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / ("safetensors_catalog_test." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can be reused, so a folder left by an interrupted run is cleared before the new
    // one is made.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // GoogleTest calls this even when an ASSERT has ended the test body early, so the folder goes in
  // that case too.
  void TearDown() override { fs::remove_all(dir_); }

  // Writes raw bytes as a file of the test's own folder.
  fs::path write_bytes(const std::string& bytes, const std::string& name = "w.safetensors") {
    const fs::path path = dir_ / name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before the caller resizes or loads it. Opening it also truncates, which
    // lets table tests reuse one file name. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A safetensors file: the length field (the header's size unless overridden), the header and
  // `data_len` zero bytes of data.
  fs::path write_file(const std::string& header, std::uint64_t data_len = 0,
                      std::optional<std::uint64_t> length_field = std::nullopt) {
    std::string bytes(8, '\0');
    const std::uint64_t len = length_field.value_or(header.size());
    // The length is written lowest byte first by shifting, whatever the host's byte order. A
    // header of 300 bytes (0x012C) gives 2C 01 and then six zero bytes.
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<char>((len >> (8 * i)) & 0xFF);
    }
    bytes += header;
    const fs::path path = write_bytes(bytes);
    // Data can be large (the quantised layouts); a sparse extension costs nothing.
    fs::resize_file(path, 8 + header.size() + data_len);
    return path;
  }

  // Set in SetUp. GoogleTest makes a new fixture object for each test, so no path carries over
  // from one test to the next.
  fs::path dir_;
};

// Folds success and failure into one string, so a table can hold "ok" beside the error contexts.
// Returning std::string makes the comparison with a const char* go by content, not by pointer.
std::string context_of(const MlxResult<SafetensorsCatalog>& r) {
  return r ? std::string("ok") : std::string(r.error().context);
}

struct LoadCase {
  const char* label;
  std::string header;
  // Zero bytes placed after the header. The offset cases depend on it, since a range is checked
  // against the real end of the file.
  std::uint64_t data_len;
  const char* expected;  // the failing check's context, or "ok"
};

TEST_F(SafetensorsCatalogTest, MalformedHeadersFailWithTheirCheck) {
  // Several rows hold two problems, or sit next to a limit, to fix which check answers. The range
  // [8,4] has 8 data bytes behind it, so its order is wrong but not its bounds. An end of
  // 18446744073709551615 fits in 64 bits yet wraps once the start of the data is added. The
  // dimension 9223372036854775808 is 2^63, one above the int64 maximum. In [-1,2.5] the fraction
  // is reported although the negative value comes first. The deeply nested row needs a parser that
  // refuses 100000 levels without exhausting the stack.
  const std::vector<LoadCase> cases = {
      {"empty header", "", 0, "SafetensorsCatalog::load json"},
      {"not json", "{\"a\":", 0, "SafetensorsCatalog::load json"},
      {"garbage bytes", "\xff\xfe\x00{", 0, "SafetensorsCatalog::load json"},
      {"trailing text", "{} x", 0, "SafetensorsCatalog::load json"},
      {"key given twice",
       R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})",
       1, "SafetensorsCatalog::load json"},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), 0, "SafetensorsCatalog::load json"},
      {"array root", "[]", 0, "SafetensorsCatalog::load root"},
      {"number root", "7", 0, "SafetensorsCatalog::load root"},
      {"meta not object", R"({"a":[1]})", 0, "SafetensorsCatalog::load tensor meta"},
      {"dtype missing", R"({"a":{"shape":[1],"data_offsets":[0,1]}})", 1, "SafetensorsCatalog::load dtype"},
      {"dtype not text", R"({"a":{"dtype":5,"shape":[1],"data_offsets":[0,1]}})", 1, "SafetensorsCatalog::load dtype"},
      {"shape missing", R"({"a":{"dtype":"U8","data_offsets":[0,1]}})", 1, "SafetensorsCatalog::load shape"},
      {"shape not list", R"({"a":{"dtype":"U8","shape":{},"data_offsets":[0,1]}})", 1,
       "SafetensorsCatalog::load shape"},
      {"float dim", R"({"a":{"dtype":"U8","shape":[2.0],"data_offsets":[0,1]}})", 1,
       "SafetensorsCatalog::load shape dim"},
      {"text dim", R"({"a":{"dtype":"U8","shape":["2"],"data_offsets":[0,1]}})", 1,
       "SafetensorsCatalog::load shape dim"},
      {"dim above i64", R"({"a":{"dtype":"U8","shape":[9223372036854775808],"data_offsets":[0,1]}})", 1,
       "SafetensorsCatalog::load shape dim"},
      {"negative dim", R"({"a":{"dtype":"U8","shape":[2,-3],"data_offsets":[0,1]}})", 1,
       "SafetensorsCatalog::load negative shape"},
      {"dim check before sign", R"({"a":{"dtype":"U8","shape":[-1,2.5],"data_offsets":[0,1]}})", 1,
       "SafetensorsCatalog::load shape dim"},
      {"offsets missing", R"({"a":{"dtype":"U8","shape":[1]}})", 1, "SafetensorsCatalog::load offsets"},
      {"offsets not list", R"({"a":{"dtype":"U8","shape":[1],"data_offsets":"0,1"}})", 1,
       "SafetensorsCatalog::load offsets"},
      {"one offset", R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0]}})", 1,
       "SafetensorsCatalog::load offsets len"},
      {"three offsets", R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1,2]}})", 1,
       "SafetensorsCatalog::load offsets len"},
      {"negative start", R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[-1,1]}})", 1,
       "SafetensorsCatalog::load offset start"},
      {"float end", R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1.5]}})", 1,
       "SafetensorsCatalog::load offset end"},
      {"end before start", R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[8,4]}})", 8,
       "SafetensorsCatalog::load offset order"},
      {"end overflows", R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,18446744073709551615]}})", 1,
       "SafetensorsCatalog::load offset overflow"},
      {"end past file", R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,2]}})", 1,
       "SafetensorsCatalog::load tensor beyond file"},
      // Members are checked in key order, so the first bad name in byte order is reported.
      {"first bad name wins",
       R"({"b":{"dtype":"U8","shape":[-1],"data_offsets":[0,1]},"a":{"shape":[1],"data_offsets":[0,1]}})", 1,
       "SafetensorsCatalog::load dtype"},
      {"empty object", "{}", 0, "ok"},
      {"metadata only", R"({"__metadata__":5})", 0, "ok"},
      {"end exactly at file end", R"({"a":{"dtype":"U8","shape":[2],"data_offsets":[0,2]}})", 2, "ok"},
      {"unknown dtype loads", R"({"a":{"dtype":"F8_E4M3","shape":[1],"data_offsets":[0,1]}})", 1, "ok"},
      // Ranges may overlap, leave gaps and disagree with the shape: only bounds are checked here.
      {"overlapping ranges",
       R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},"b":{"dtype":"U8","shape":[2],"data_offsets":[2,6]}})",
       6, "ok"},
      {"size not checked", R"({"a":{"dtype":"F32","shape":[100],"data_offsets":[0,1]}})", 1, "ok"},
      {"extra members ignored", R"({"a":{"dtype":"U8","shape":[],"data_offsets":[0,0],"note":[1,2]}})", 0, "ok"},
  };
  for (const auto& c : cases) {
    const auto result = SafetensorsCatalog::load(write_file(c.header, c.data_len));
    EXPECT_EQ(context_of(result), c.expected) << c.label;
    if (!result) {
      // context_of drops the code, so it is checked here: a rejected header carries -1 as well as
      // its context.
      EXPECT_EQ(result.error().code, -1) << c.label;
    }
  }
}

// These files go through write_bytes because the length field itself is under test: it is missing,
// cut short or at odds with what follows.
TEST_F(SafetensorsCatalogTest, LengthFieldChecks) {
  struct Case {
    const char* label;
    std::string bytes;
    const char* expected;
  };
  auto length = [](std::uint64_t v) {
    // The sized constructor makes eight real NUL bytes, and appending to a std::string keeps them.
    // Building this from a C string literal would stop at the first NUL.
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  // The header ends at 8 plus the length. With UINT64_MAX - 7 that sum wraps to 0, which is the
  // overflow case. With UINT64_MAX - 8 it is exactly UINT64_MAX, which fits, so the file's 10
  // bytes are what refuse it. A length of 3 needs 11 bytes where there are 10, and a length of 1
  // hands the parser only "{".
  const std::vector<Case> cases = {
      {"empty file", "", "SafetensorsCatalog::load header length"},
      {"seven bytes", std::string(7, '\x02'), "SafetensorsCatalog::load header length"},
      {"length overflows", length(UINT64_MAX - 7) + "{}", "SafetensorsCatalog::load header overflow"},
      {"largest non-overflowing length", length(UINT64_MAX - 8) + "{}", "SafetensorsCatalog::load truncated header"},
      {"length past file", length(3) + "{}", "SafetensorsCatalog::load truncated header"},
      {"length zero", length(0), "SafetensorsCatalog::load json"},
      {"length shorter than json", length(1) + "{}", "SafetensorsCatalog::load json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(context_of(SafetensorsCatalog::load(write_bytes(c.bytes))), c.expected) << c.label;
  }
  EXPECT_EQ(context_of(SafetensorsCatalog::load(dir_ / "missing")), "SafetensorsCatalog::load open");
  // A folder is no regular file: refused when opened, before any read.
  EXPECT_EQ(context_of(SafetensorsCatalog::load(dir_)), "SafetensorsCatalog::load open");
}

TEST_F(SafetensorsCatalogTest, RecordsAreSortedIndexedAndAbsolute) {
  // The header's order (ab, a, B), the data's order (a, ab, B) and the sorted order (B, a, ab) all
  // differ, so a catalog that kept either of the first two would fail. The ranges fill the 20 data
  // bytes exactly: 4 for a, 12 for ab and 4 for the scalar B.
  const std::string header =
      R"({"__metadata__":{"format":"pt"},"ab":{"dtype":"BF16","shape":[2,3],"data_offsets":[4,16]},)"
      R"("a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},"B":{"dtype":"F32","shape":[],"data_offsets":[16,20]}})";
  const auto path = write_file(header, 20);
  const auto catalog = SafetensorsCatalog::load(path);
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->path, path);
  EXPECT_EQ(catalog->header_len, header.size());
  EXPECT_EQ(catalog->data_start, header.size() + 8);
  EXPECT_EQ(catalog->file_len, header.size() + 8 + 20);
  // Three and not four: the __metadata__ member is no tensor, and looking it up by name further
  // down finds nothing.
  ASSERT_EQ(catalog->tensors.size(), 3u);
  // Bytewise order: upper case first, a prefix before its extensions.
  EXPECT_EQ(catalog->tensors[0].name, "B");
  EXPECT_EQ(catalog->tensors[1].name, "a");
  EXPECT_EQ(catalog->tensors[2].name, "ab");
  // The index holds positions in the sorted list, so it has to be filled, or refreshed, after
  // sorting.
  for (std::size_t i = 0; i < catalog->tensors.size(); ++i) {
    EXPECT_EQ(catalog->index.at(catalog->tensors[i].name), i);
  }
  const auto ab = catalog->tensor("ab");
  ASSERT_TRUE(ab.has_value());
  EXPECT_EQ(ab->dtype, "BF16");
  EXPECT_EQ(ab->shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(ab->data_offsets, (std::pair<uint64_t, uint64_t>{4, 16}));
  // data_offsets stay relative to the data section as the header gives them, while file_range adds
  // data_start and can be used directly for reading the file.
  EXPECT_EQ(ab->file_range, (std::pair<uint64_t, uint64_t>{catalog->data_start + 4, catalog->data_start + 16}));
  EXPECT_EQ(ab->byte_len(), 12u);
  EXPECT_FALSE(catalog->tensor("__metadata__").has_value());
  // Names match by exact case: "a" exists, "A" does not.
  EXPECT_FALSE(catalog->tensor("A").has_value());
}

// An unknown dtype does not stop a file from loading, so this conversion is where it is refused.
// Matching is exact: lower case, a trailing space and empty text are all errors.
TEST(SafetensorsTensorInfoTest, DtypeNames) {
  const std::vector<std::pair<const char*, std::optional<DType>>> cases = {
      {"BOOL", DType::Bool},     {"U8", DType::Uint8},      {"U16", DType::Uint16},    {"U32", DType::Uint32},
      {"U64", DType::Uint64},    {"I8", DType::Int8},       {"I16", DType::Int16},     {"I32", DType::Int32},
      {"I64", DType::Int64},     {"F16", DType::Float16},   {"F32", DType::Float32},   {"F64", DType::Float64},
      {"BF16", DType::BFloat16}, {"F8_E4M3", std::nullopt}, {"F8_E5M2", std::nullopt}, {"C64", std::nullopt},
      {"f32", std::nullopt},     {"", std::nullopt},        {"F32 ", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    SafetensorsTensorInfo info;
    info.dtype = name;
    const auto result = info.dtype_mlx();
    if (expected) {
      ASSERT_TRUE(result) << name;
      EXPECT_EQ(*result, *expected) << name;
    } else {
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error(), MlxError::check("SafetensorsTensorInfo::dtype_mlx")) << name;
    }
  }
}

// 2147483647 is the largest int32 and must pass unchanged, and one more must fail instead of
// wrapping to a negative dimension. An empty shape, a scalar, is valid and gives an empty list.
TEST(SafetensorsTensorInfoTest, ShapeI32) {
  SafetensorsTensorInfo info;
  info.shape = {2147483647, 1};
  ASSERT_TRUE(info.shape_i32());
  EXPECT_EQ(*info.shape_i32(), (std::vector<int32_t>{2147483647, 1}));
  info.shape = {2147483648};
  ASSERT_FALSE(info.shape_i32());
  EXPECT_EQ(info.shape_i32().error(), MlxError::check("SafetensorsTensorInfo::shape_i32"));
  info.shape = {};
  EXPECT_EQ(*info.shape_i32(), std::vector<int32_t>{});
}

// The prefix "m" must match the names that q4_layout gives its tensors.
std::string q4_context(const SafetensorsCatalog& catalog, uint64_t group) {
  const auto r = catalog.q4_tensor("m", group);
  return r ? std::string("ok") : std::string(r.error().context);
}

// A header describing quantised tensors; each entry's byte range is given explicitly so the cases
// can make it disagree with the shape.
struct FakeTensor {
  std::string name;
  std::string dtype;
  std::vector<int64_t> shape;
  // Length of the data range only; header_of chooses where it starts. Changing the shape leaves
  // this as it was, which is how a case makes the two disagree.
  std::uint64_t bytes;
};

// Places the ranges back to back and returns their total through data_len, so a file written with
// that many data bytes passes the loader's bounds check whatever the shapes say. For q4_layout(8,
// 64, 32) the ranges are [0,256), [256,288) and [288,320), and data_len is 320. Names and dtypes
// are inserted without JSON escaping, so they must hold no quotes or backslashes. An empty list
// gives "{}".
std::string header_of(const std::vector<FakeTensor>& tensors, std::uint64_t* data_len) {
  std::string h = "{";
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const auto& t = tensors[i];
    std::string shape;
    for (std::size_t k = 0; k < t.shape.size(); ++k) {
      shape += (k ? "," : "") + std::to_string(t.shape[k]);
    }
    h += (i ? "," : "") + std::string("\"") + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[" + shape +
         "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + t.bytes) + "]}";
    offset += t.bytes;
  }
  *data_len = offset;
  return h + "}";
}

// Eight 4-bit values share one U32 word, hence in / 8, and each group of columns has one two-byte
// scale and one two-byte bias. The divisions truncate, so `in` should be a multiple of 8 and of
// `group`, and `group` must not be 0.
std::vector<FakeTensor> q4_layout(int64_t out, int64_t in, int64_t group) {
  const auto packed = in / 8;
  const auto groups = in / group;
  return {{"m.weight", "U32", {out, packed}, static_cast<std::uint64_t>(out * packed * 4)},
          {"m.scales", "BF16", {out, groups}, static_cast<std::uint64_t>(out * groups * 2)},
          {"m.biases", "BF16", {out, groups}, static_cast<std::uint64_t>(out * groups * 2)}};
}

TEST_F(SafetensorsCatalogTest, Q4LayoutAccepted) {
  std::uint64_t data_len = 0;
  const auto header = header_of(q4_layout(4096, 4096, 64), &data_len);
  const auto catalog = SafetensorsCatalog::load(write_file(header, data_len));
  ASSERT_TRUE(catalog) << catalog.error();
  const auto q4 = catalog->q4_tensor("m", 64);
  ASSERT_TRUE(q4) << q4.error();
  EXPECT_EQ(q4->prefix, "m");
  EXPECT_EQ(q4->out_dim, 4096u);
  EXPECT_EQ(q4->in_dim, 4096u);
  EXPECT_EQ(q4->group_size, 64u);
  EXPECT_EQ(q4->bits, 4u);
  // 4096 rows of 512 words of 4 bytes. The scales below are 4096 rows of 64 groups of 2 bytes.
  EXPECT_EQ(q4->weight.byte_len(), 8388608u);
  EXPECT_EQ(q4->scales.byte_len(), 524288u);
  EXPECT_EQ(q4->biases, *catalog->tensor("m.biases"));
  // 48 does not divide 4096. The 64 scales per row would not fit that group size either, so this
  // also shows that divisibility is checked before the scales' shape.
  EXPECT_EQ(q4_context(*catalog, 48), "SafetensorsCatalog::q4_tensor group");
}

TEST_F(SafetensorsCatalogTest, Q4LayoutRejections) {
  struct Case {
    const char* label;
    std::vector<FakeTensor> tensors;
    uint64_t group;
    const char* expected;
  };
  // The weight is 8 x 8 words (256 bytes); scales and biases are 8 x 2 (32 bytes each).
  auto base = [] { return q4_layout(8, 64, 32); };
  // Edits a fresh copy each time, so no case sees another's change. Positions are fixed by
  // q4_layout: 0 is the weight, 1 the scales, 2 the biases.
  auto with = [&](auto edit) {
    auto t = base();
    edit(t);
    return t;
  };
  const std::vector<Case> cases = {
      {"valid", base(), 32, "ok"},
      {"group zero", base(), 0, "SafetensorsCatalog::q4_tensor params"},
      {"weight missing", with([](auto& t) { t.erase(t.begin()); }), 32, "SafetensorsCatalog::q4_tensor weight"},
      {"weight missing wins", with([](auto& t) { t.erase(t.begin(), t.begin() + 2); }), 32,
       "SafetensorsCatalog::q4_tensor weight"},
      {"scales missing", with([](auto& t) { t.erase(t.begin() + 1); }), 32, "SafetensorsCatalog::q4_tensor scales"},
      {"biases missing", with([](auto& t) { t.pop_back(); }), 32, "SafetensorsCatalog::q4_tensor biases"},
      {"f32 scales", with([](auto& t) { t[1].dtype = "F32"; }), 32, "SafetensorsCatalog::q4_tensor dtype"},
      {"i32 weight", with([](auto& t) { t[0].dtype = "I32"; }), 32, "SafetensorsCatalog::q4_tensor dtype"},
      {"rank 3 weight", with([](auto& t) {
         // Still 64 words, so the byte length agrees and only the rank is wrong.
         t[0].shape = {1, 8, 8};
       }),
       32, "SafetensorsCatalog::q4_tensor rank"},
      {"scale bias shapes differ", with([](auto& t) {
         // The same 16 elements as 8 x 2, so an element count alone would not notice the
         // difference.
         t[2].shape = {2, 8};
       }),
       32, "SafetensorsCatalog::q4_tensor scale bias shape"},
      {"zero rows", with([](auto& t) {
         t[0].shape = {0, 8};
       }),
       32, "SafetensorsCatalog::q4_tensor weight shape"},
      {"in dim overflow", with([](auto& t) {
         // 2^60 words of eight values would be 2^63 columns, one more than an int64 can hold.
         t[0].shape = {8, int64_t{1} << 60};
       }),
       32, "SafetensorsCatalog::q4_tensor in dim overflow"},
      {"group does not divide", base(), 48, "SafetensorsCatalog::q4_tensor group"},
      {"scales rows differ", with([](auto& t) {
         // Both change together so that they still agree with each other; otherwise the scale and
         // bias comparison would answer first.
         t[1].shape = {4, 2};
         t[2].shape = {4, 2};
       }),
       32, "SafetensorsCatalog::q4_tensor scales shape"},
      {"scales for another group", base(), 16, "SafetensorsCatalog::q4_tensor scales shape"},
      {"weight bytes overflow", with([](auto& t) {
         // 2^62 rows of 8 words of 4 bytes come to 2^67 bytes. The scales follow the row count so
         // that the shape checks pass and the byte count is reached.
         t[0].shape = {int64_t{1} << 62, 8};
         t[1].shape = {int64_t{1} << 62, 2};
         t[2].shape = t[1].shape;
       }),
       32, "SafetensorsCatalog::q4_tensor weight bytes"},
      {"scale bytes overflow", with([](auto& t) {
         // One word gives 8 columns and, with a group size of 1, 8 groups. The weight takes 2^61
         // bytes, which fits, so the scales' 2^59 * 8 * 2 = 2^63 bytes are the first to be
         // refused.
         t[0].shape = {int64_t{1} << 59, 1};
         t[1].shape = {int64_t{1} << 59, 8};
         t[2].shape = t[1].shape;
       }),
       1, "SafetensorsCatalog::q4_tensor scale bytes"},
      {"weight range short", with([](auto& t) { t[0].bytes -= 4; }), 32, "SafetensorsCatalog::q4_tensor byte len"},
      {"biases range long", with([](auto& t) { t[2].bytes += 2; }), 32, "SafetensorsCatalog::q4_tensor byte len"},
  };
  for (const auto& c : cases) {
    std::uint64_t data_len = 0;
    const auto header = header_of(c.tensors, &data_len);
    const auto catalog = SafetensorsCatalog::load(write_file(header, data_len));
    // Loading has to succeed even for the impossible shapes, because the loader does not compare
    // shape with size. The error under test then comes from q4_tensor alone.
    ASSERT_TRUE(catalog) << c.label << ": " << catalog.error();
    EXPECT_EQ(q4_context(*catalog, c.group), c.expected) << c.label;
  }
}

// Each value takes one byte, four to a U32 word, and each 32 columns share a one-byte scale; there
// are no biases. For 16 x 64 that is 16 x 16 words (1024 bytes) and 16 x 2 scales (32 bytes). `in`
// should be a multiple of 32.
std::vector<FakeTensor> mxfp8_layout(int64_t out, int64_t in) {
  return {{"m.weight", "U32", {out, in / 4}, static_cast<std::uint64_t>(out * in)},
          {"m.scales", "U8", {out, in / 32}, static_cast<std::uint64_t>(out * in / 32)}};
}

TEST_F(SafetensorsCatalogTest, Mxfp8Layouts) {
  struct Case {
    const char* label;
    std::vector<FakeTensor> tensors;
    uint64_t group;
    uint64_t bits;
    const char* expected;
  };
  auto base = [] { return mxfp8_layout(16, 64); };
  auto with = [&](auto edit) {
    auto t = base();
    edit(t);
    return t;
  };
  // The row without tensors loads as "{}" and still reports the parameters, so group size and bits
  // are checked before any name is looked up. The rank 1 scales keep all 32 elements, which leaves
  // the rank as their only fault.
  const std::vector<Case> cases = {
      {"valid", base(), 32, 8, "ok"},
      {"group 64 before lookup", {}, 64, 8, "SafetensorsCatalog::mxfp8_tensor params"},
      {"bits 4", base(), 32, 4, "SafetensorsCatalog::mxfp8_tensor params"},
      {"weight missing", with([](auto& t) { t.erase(t.begin()); }), 32, 8, "SafetensorsCatalog::mxfp8_tensor weight"},
      {"scales missing", with([](auto& t) { t.pop_back(); }), 32, 8, "SafetensorsCatalog::mxfp8_tensor scales"},
      {"bf16 scales", with([](auto& t) { t[1].dtype = "BF16"; }), 32, 8, "SafetensorsCatalog::mxfp8_tensor dtype"},
      {"rank 1 scales", with([](auto& t) { t[1].shape = {32}; }), 32, 8, "SafetensorsCatalog::mxfp8_tensor rank"},
      {"zero packed", with([](auto& t) {
         t[0].shape = {16, 0};
       }),
       32, 8, "SafetensorsCatalog::mxfp8_tensor weight shape"},
      {"in dim overflow", with([](auto& t) {
         // Four values to a word make this 2^63 columns, again one past the int64 maximum.
         t[0].shape = {16, int64_t{1} << 61};
       }),
       32, 8, "SafetensorsCatalog::mxfp8_tensor in dim overflow"},
      {"packed 12", with([](auto& t) {
         // 12 words are 48 columns, which 32 does not divide.
         t[0].shape = {16, 12};
       }),
       32, 8, "SafetensorsCatalog::mxfp8_tensor group"},
      {"scales shape", with([](auto& t) {
         // 64 columns in groups of 32 need two scales per row, not one.
         t[1].shape = {16, 1};
       }),
       32, 8, "SafetensorsCatalog::mxfp8_tensor scales shape"},
      {"weight bytes overflow", with([](auto& t) {
         // 8 words are 32 columns and so one group, which makes the scales' shape correct; the
         // weight's 2^60 * 8 * 4 = 2^65 bytes are what fail.
         t[0].shape = {int64_t{1} << 60, 8};
         t[1].shape = {int64_t{1} << 60, 1};
       }),
       32, 8, "SafetensorsCatalog::mxfp8_tensor weight bytes"},
      {"scales range long", with([](auto& t) { t[1].bytes += 1; }), 32, 8, "SafetensorsCatalog::mxfp8_tensor byte len"},
  };
  for (const auto& c : cases) {
    std::uint64_t data_len = 0;
    const auto header = header_of(c.tensors, &data_len);
    const auto catalog = SafetensorsCatalog::load(write_file(header, data_len));
    ASSERT_TRUE(catalog) << c.label << ": " << catalog.error();
    const auto r = catalog->mxfp8_tensor("m", c.group, c.bits);
    EXPECT_EQ(r ? std::string("ok") : std::string(r.error().context), c.expected) << c.label;
    // Only the unedited 16 x 64 layout is accepted, so its sizes can be written out here. The 64
    // columns are derived from the 16 words per row, not read from the header.
    if (r) {
      EXPECT_EQ(r->in_dim, 64u);
      EXPECT_EQ(r->out_dim, 16u);
      EXPECT_EQ(r->group_size, 32u);
      EXPECT_EQ(r->bits, 8u);
    }
  }
}

}  // namespace
}  // namespace parly_mlx
