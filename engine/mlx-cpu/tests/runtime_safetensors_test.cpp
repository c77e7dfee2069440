// Loading safetensors files: every element type, the metadata map, tensor data read only when
// an array is first used, and malformed files refused with a report instead of a crash.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/array_impl.h"
#include "runtime/dtype.h"
#include "runtime_support.h"

namespace rt_test {
namespace {

using parly::mlxrt::f32_to_bf16;
using parly::mlxrt::f32_to_f16;
using parly::mlxrt::safetensors_read_count;

// Shifting out one byte at a time makes the result little-endian whatever the host's byte order:
// le64(100) is the byte 0x64 followed by seven zero bytes.
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Copies the values' raw memory, so the element width is that of T. Callers name T explicitly
// because it decides how many bytes land in the data: three uint16_t values take 6 bytes, and the
// offsets in the header rely on that.
template <class T>
void put(std::string& data, std::initializer_list<T> values) {
  for (T v : values) data.append(reinterpret_cast<const char*>(&v), sizeof(T));
}

// Truncation lets a test reuse one file name without leftovers of the previous content. The stream
// closes on return, so the bytes have left its buffer before a load opens the file.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The length prefix counts the header text alone, neither itself nor the data. Offsets inside the
// header count from the first byte after the header.
std::string safetensors(const std::string& header, const std::string& data) {
  return le64(header.size()) + header + data;
}

// Owns the two result maps of a load.
struct Loaded {
  // Both maps exist before the load, so a test can put entries in them first and see what a failed
  // load leaves behind.
  Loaded() : arrays(mlx_map_string_to_array_new()), meta(mlx_map_string_to_string_new()) {}
  ~Loaded() {
    mlx_map_string_to_array_free(arrays);
    mlx_map_string_to_string_free(meta);
  }
  // Hands back the status instead of asserting, because some tests expect the load to fail. The
  // stream is released on return, so arrays read later do so after this handle is gone.
  int load(const std::filesystem::path& path) {
    Stream s;
    return mlx_load_safetensors(&arrays, &meta, path.c_str(), s.get());
  }
  // A missing name is recorded as a test failure, but the test goes on. EXPECT is needed here, as
  // gtest's ASSERT macros only work in functions returning void.
  Arr get(const char* name) {
    Arr a;
    EXPECT_EQ(mlx_map_string_to_array_get(a.out(), arrays, name), 0) << name;
    return a;
  }
  mlx_map_string_to_array arrays;
  mlx_map_string_to_string meta;
};

class RuntimeSafetensors : public RuntimeTest {
 protected:
  // A file with one tensor of every common element type, in this data layout:
  //   a F32 (2,2) [0,16)  b F16 (3) [16,22)  c BF16 (2) [22,26)  d I32 (2) [26,34)
  //   e U8 (3) [34,37)    f BOOL (2) [37,39) g U32 (1) [39,43)   z F32 (0) [43,43)
  std::filesystem::path write_sample() {
    // The order and widths of these calls must match the data_offsets in the header below. Adding
    // or widening a tensor shifts every later range.
    std::string data;
    put<float>(data, {1.5f, -2.0f, 3.25f, 4.0f});
    // 65504 is the largest finite half-precision value, so the top of that range is covered too.
    put<uint16_t>(data, {f32_to_f16(0.5f), f32_to_f16(-1.0f), f32_to_f16(65504.0f)});
    put<uint16_t>(data, {f32_to_bf16(2.0f), f32_to_bf16(-0.125f)});
    put<int32_t>(data, {-7, 1 << 30});
    put<uint8_t>(data, {0, 128, 255});
    put<uint8_t>(data, {1, 0});
    put<uint32_t>(data, {0xDEADBEEFu});
    // The line breaks and indentation inside the raw string are part of the header. They are legal
    // JSON whitespace and are counted by header.size().
    const std::string header = R"({"__metadata__":{"format":"pt","note":"sample"},
      "a":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]},
      "b":{"dtype":"F16","shape":[3],"data_offsets":[16,22]},
      "c":{"dtype":"BF16","shape":[2],"data_offsets":[22,26]},
      "d":{"dtype":"I32","shape":[2],"data_offsets":[26,34]},
      "e":{"dtype":"U8","shape":[3],"data_offsets":[34,37]},
      "f":{"dtype":"BOOL","shape":[2],"data_offsets":[37,39]},
      "g":{"dtype":"U32","shape":[1],"data_offsets":[39,43]},
      "z":{"dtype":"F32","shape":[0],"data_offsets":[43,43]}})";
    const auto path = dir_.path() / "sample.safetensors";
    write_file(path, safetensors(header, data));
    // Turns a tensor's data offset into a file position: a starts at data_start_, g at data_start_
    // + 39. Tests that patch or cut the file need it, so write_sample() has to run first.
    data_start_ = 8 + header.size();
    return path;
  }

  TempDir dir_;
  size_t data_start_ = 0;
};

TEST_F(RuntimeSafetensors, LoadsEveryElementTypeAndTheMetadata) {
  const auto path = write_sample();
  Loaded l;
  ASSERT_EQ(l.load(path), 0) << last_error();
  struct Expect {
    const char* name;
    mlx_dtype dtype;
    std::vector<int> shape;
    std::vector<double> values;
  };
  // Comparing as double is exact for every value here. 3735928559 is 0xDEADBEEF, which exceeds
  // int32 and would be rounded in float32, so a wrong signedness or a detour through float would
  // show.
  const Expect cases[] = {
      {"a", MLX_FLOAT32, {2, 2}, {1.5, -2, 3.25, 4}}, {"b", MLX_FLOAT16, {3}, {0.5, -1, 65504}},
      {"c", MLX_BFLOAT16, {2}, {2, -0.125}},          {"d", MLX_INT32, {2}, {-7, 1 << 30}},
      {"e", MLX_UINT8, {3}, {0, 128, 255}},           {"f", MLX_BOOL, {2}, {1, 0}},
      {"g", MLX_UINT32, {1}, {3735928559.0}},         {"z", MLX_FLOAT32, {0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arr a = l.get(c.name);
    EXPECT_EQ(a.dtype(), c.dtype);
    EXPECT_EQ(a.shape(), c.shape);
    EXPECT_EQ(values(a), c.values);
  }
  const char* v = nullptr;
  ASSERT_EQ(mlx_map_string_to_string_get(&v, l.meta, "format"), 0);
  EXPECT_STREQ(v, "pt");
  ASSERT_EQ(mlx_map_string_to_string_get(&v, l.meta, "note"), 0);
  EXPECT_STREQ(v, "sample");
  Arr none;
  // An absent name gives status 2 and, as the check after it confirms, no error report. The
  // metadata entry must not turn up as a tensor.
  EXPECT_EQ(mlx_map_string_to_array_get(none.out(), l.arrays, "__metadata__"), 2);
  // values() returns an empty vector on failure as well, so this check is what tells a failed read
  // of z from its genuine zero elements.
  EXPECT_TRUE(errors_.empty());
}

TEST_F(RuntimeSafetensors, TensorDataIsReadOnFirstUse) {
  const auto path = write_sample();
  size_t active_before = 0, active_after = 0;
  mlx_get_active_memory(&active_before);
  const uint64_t reads_before = safetensors_read_count();
  Loaded l;
  ASSERT_EQ(l.load(path), 0);
  const uint64_t reads_after_load = safetensors_read_count();
  mlx_get_active_memory(&active_after);
  EXPECT_EQ(active_after, active_before);  // nothing of the data is held yet

  // Rewrite tensor "a" in place after the load: the array sees the new bytes.
  {
    // Opening for both input and output without truncation overwrites bytes in place and leaves
    // the header and the other tensors intact.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(data_start_));
    const float fresh[4] = {10, 20, 30, 40};
    f.write(reinterpret_cast<const char*>(fresh), sizeof fresh);
  }
  Arr a = l.get("a");
  EXPECT_EQ(safetensors_read_count(), reads_after_load);  // a lookup reads nothing
  ASSERT_EQ(mlx_array_eval(a.get()), 0);
  EXPECT_EQ(safetensors_read_count(), reads_after_load + 1);
  EXPECT_EQ(values(a), (std::vector<double>{10, 20, 30, 40}));
  mlx_get_active_memory(&active_after);
  // A lower bound rather than an exact figure, since the allocator may round the 16 bytes up to a
  // larger block.
  EXPECT_GE(active_after, active_before + 16);

  // Once read, later changes of the file no longer matter, and nothing is read again.
  {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(data_start_));
    const float other[4] = {0, 0, 0, 0};
    f.write(reinterpret_cast<const char*>(other), sizeof other);
  }
  EXPECT_EQ(values(a), (std::vector<double>{10, 20, 30, 40}));
  EXPECT_EQ(safetensors_read_count(), reads_after_load + 1);
  // Only growth is checked, so the number of reads spent on the header is left open.
  EXPECT_GT(reads_after_load, reads_before);  // the header itself was read at load
}

TEST_F(RuntimeSafetensors, FirstUseThroughAnOperationReadsToo) {
  const auto path = write_sample();
  Arr d;
  {
    Loaded l;
    ASSERT_EQ(l.load(path), 0);
    // Move assignment takes the handle out of the block, while l frees both maps at the closing
    // brace.
    d = l.get("d");
  }
  // The map is gone; the array still reads from the file it came from.
  Arr sum;
  ASSERT_EQ(mlx_add(sum.out(), d.get(), d.get(), stream_.get()), 0);
  EXPECT_EQ(values(sum), (std::vector<double>{-14, -2147483648.0}));  // 2^30 + 2^30 wraps in int32
}

TEST_F(RuntimeSafetensors, DataMissingAtFirstUseIsReported) {
  const auto path = write_sample();
  Loaded l;
  ASSERT_EQ(l.load(path), 0);
  Arr g = l.get("g");
  // Leaves 20 data bytes: a at [0,16) is whole, b at [16,22) is cut short, and g at [39,43) lies
  // entirely past the end.
  std::filesystem::resize_file(path, data_start_ + 20);  // cuts tensors d onwards
  EXPECT_NE(mlx_array_eval(g.get()), 0);
  EXPECT_NE(last_error().find("ended before"), std::string::npos) << last_error();
  // The failure is not a one-off: after the failed eval, the data pointer is null, and both an
  // operation on g and a vector eval containing it fail too.
  EXPECT_EQ(mlx_array_data_uint32(g.get()), nullptr);
  Arr r;
  EXPECT_NE(mlx_astype(r.out(), g.get(), MLX_FLOAT32, stream_.get()), 0);
  Vec v({&g});
  EXPECT_NE(mlx_eval(v.get()), 0);
  // Tensors still inside the file read fine.
  Arr a = l.get("a");
  EXPECT_EQ(values(a), (std::vector<double>{1.5, -2, 3.25, 4}));
}

TEST_F(RuntimeSafetensors, ConcurrentFirstUseReadsOnce) {
  const auto path = write_sample();
  Loaded l;
  ASSERT_EQ(l.load(path), 0);
  Arr a = l.get("a");
  const uint64_t before = safetensors_read_count();
  std::vector<const float*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // t is captured by value so each thread writes its own slot. The vector already has its full
  // size, so no slot moves while threads run.
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] { seen[t] = mlx_array_data_float32(a.get()); });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(safetensors_read_count(), before + 1);
  for (const float* p : seen) EXPECT_EQ(p, seen[0]);
  // Needed besides the equality check, which eight null pointers would also pass.
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0][2], 3.25f);
}

struct Malformed {
  const char* what;
  std::string bytes;
};

TEST_F(RuntimeSafetensors, MalformedFilesAreRefused) {
  // Eight zero bytes, the size of two F32 values. A valid data range in the cases below therefore
  // ends at 8 at the latest.
  const std::string f32x2 = std::string(8, '\0');
  auto file = [&](const std::string& header) { return safetensors(header, f32x2); };
  // Each entry aims at one defect. For example, le64(100) announces 100 header bytes where 7
  // follow, the size mismatch gives 4 bytes to 2 × 4 bytes of elements, 4294967296 is 2^32, and
  // the overflow case multiplies to about 2^93 elements, beyond 64 bits.
  const Malformed cases[] = {
      {"empty file", ""},
      {"short length", "abcde"},
      {"huge header length", le64(uint64_t{1} << 40) + "{}"},
      {"header beyond the file", le64(100) + "{\"a\":1}"},
      {"not JSON", file("{abc")},
      {"not an object", file("[1,2]")},
      {"tensor not an object", file(R"({"a":3})")},
      {"no dtype", file(R"({"a":{"shape":[2],"data_offsets":[0,8]}})")},
      {"unknown dtype", file(R"({"a":{"dtype":"F8_E4M3","shape":[8],"data_offsets":[0,8]}})")},
      {"negative dimension", file(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})")},
      {"fractional dimension", file(R"({"a":{"dtype":"F32","shape":[1.5],"data_offsets":[0,8]}})")},
      {"dimension beyond 32 bits", file(R"({"a":{"dtype":"U8","shape":[4294967296],"data_offsets":[0,8]}})")},
      {"no offsets", file(R"({"a":{"dtype":"F32","shape":[2]}})")},
      {"one offset", file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0]}})")},
      {"offsets past the data", file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[8,16]}})")},
      {"offsets reversed", file(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})")},
      {"size mismatch", file(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})")},
      {"element count overflow",
       file(R"({"a":{"dtype":"F64","shape":[2147483647,2147483647,2147483647],"data_offsets":[0,8]}})")},
      {"metadata value not text", file(R"({"__metadata__":{"x":1}})")},
      {"metadata not an object", file(R"({"__metadata__":[]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir_.path() / "bad.safetensors";
    write_file(path, c.bytes);
    Loaded l;
    Arr keep = f32({1}, {1});
    ASSERT_EQ(mlx_map_string_to_array_insert(l.arrays, "kept", keep.get()), 0);
    // Reports pile up in the fixture across the loop, so the count of exactly one below needs a
    // fresh start for each case.
    errors_.clear();
    EXPECT_NE(l.load(path), 0);
    EXPECT_EQ(errors_.size(), 1u);
    EXPECT_NE(last_error().find("[load_safetensors]"), std::string::npos) << last_error();
    // Nothing partial is stored.
    Arr still;
    // Status 0 means the entry inserted before the load is still there, so the failed load neither
    // replaced nor emptied the caller's map.
    EXPECT_EQ(mlx_map_string_to_array_get(still.out(), l.arrays, "kept"), 0);
  }
  Loaded l;
  EXPECT_NE(l.load(dir_.path() / "does-not-exist.safetensors"), 0);
  EXPECT_NE(last_error().find("Failed to open"), std::string::npos) << last_error();
}

}  // namespace
}  // namespace rt_test
