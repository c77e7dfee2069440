// Mapped weights: the shim's mapping and array creation (bounds, element sizes, what a failure
// leaves behind, that arrays really point into a read-only mapping) and MmapSafetensors on
// hand-made files (alignment refusals, bit-identical read-back, MXFP8 matrices, unmapping on drop).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "array_test_support.h"
#include "lib/mmap_safetensors.h"
#include "mlx/c/parly/mmap.h"

namespace parly_mlx {
namespace {

namespace fs = std::filesystem;
using array_tests::RecordingErrorHandler;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One tensor of a hand-made file: header type name, shape, and its bytes.
struct RawTensor {
  // Must be unique within one file, because write_tensors uses it as the key of the header object
  // and a repeat would overwrite the earlier entry.
  std::string name;
  std::string dtype;
  std::vector<int64_t> shape;
  // Nothing compares this length with shape and dtype; write_tensors derives the data offsets from
  // it alone, so each test has to keep the three consistent.
  std::vector<uint8_t> bytes;
};

template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
  // Copies the values in host byte order. Safetensors data is little-endian, so the result is
  // valid file content on a little-endian host. T must be trivially copyable.
  std::vector<uint8_t> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// The permissions column of /proc/self/maps for the mapping that holds `address`, or none when
// no mapping does.
std::optional<std::string> mapping_permissions(const void* address) {
  // Linux only: the kernel lists the process's current mappings here. The file is opened anew on
  // each call, so calls before and after an unmap see different states.
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range;
    std::string perms;
    // A line begins with a range and its permissions, such as "7f00-7f10 r--p"; the columns after
    // these two are ignored.
    fields >> range >> perms;
    const auto dash = range.find('-');
    const uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // The end address is exclusive. For the range 7f00-7f10, 0x7f0f is inside and 0x7f10 already
    // belongs to whatever mapping comes next.
    if (at >= start && at < end) return perms;
  }
  return std::nullopt;
}

class MmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel processes out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("mmap_safetensors_test." + std::to_string(::getpid()) + "." +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a run that died before TearDown may have left a folder of the
    // same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The default name is shared, so a second call in one test truncates and replaces the first
  // file. Files that must exist side by side need their own names.
  fs::path write_bytes(const std::string& bytes, const std::string& name = "w.safetensors") {
    const fs::path path = dir_ / name;
    // The stream is a temporary, destroyed at the end of this statement, so the content is flushed
    // and the file closed before any caller maps it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A safetensors file with the tensors laid out in the given order, each at the next offset
  // (plus `gap` bytes between tensors), and the header padded with blanks so that the data
  // area starts at `data_start` (at least the compact header's end).
  fs::path write_tensors(const std::vector<RawTensor>& tensors, uint64_t data_start, uint64_t gap = 0,
                         const std::string& name = "w.safetensors") {
    // nlohmann's default object type sorts its keys, so header entries come out in name order
    // while the data keeps the order of `tensors`. The two may differ.
    nlohmann::json header = nlohmann::json::object();
    std::string data;
    for (const auto& t : tensors) {
      // Offsets count from the start of the data area, not of the file, as the format requires.
      // They therefore don't depend on the header's length.
      const uint64_t start = data.size();
      data.append(reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size());
      header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {start, data.size()}}};
      // Appended after the end offset has been taken, so the filler never falls inside a tensor's
      // own range.
      data.append(gap, '\x7f');
    }
    std::string text = header.dump();
    // The padding length computed next is unsigned and would wrap around if the header did not
    // fit, so data_start has to be at least 8 plus the compact header's size.
    EXPECT_LE(8 + text.size(), data_start);
    text.append(data_start - 8 - text.size(), ' ');
    std::string bytes(8, '\0');
    // The length prefix is a little-endian 64-bit number and counts the padding too. With
    // data_start 512 the text is 504 bytes (0x1F8), so the prefix begins F8 01 and the rest is
    // zero.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
    return write_bytes(bytes + text + data, name);
  }

  fs::path dir_;
  // Messages pile up over a whole test. Loops that expect exactly one per case clear the list
  // first.
  RecordingErrorHandler errors;
  Stream cpu = Stream::default_cpu();
};

// ---- The shim ----

class ShimMappingTest : public MmapTest {
 protected:
  // A mapped file of `size` bytes counting up from 0.
  mlx_parly_mmap_buffer_probe* map_counting_file(std::size_t size) {
    std::string bytes(size, '\0');
    // Each byte is its own offset modulo 256, so a value read back tells which place in the file
    // it came from.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i);
    const fs::path path = write_bytes(bytes);
    mlx_parly_mmap_buffer_probe* probe = nullptr;
    // A failure here does not end the test, and the probe may then be null, so callers assert on
    // the returned pointer before using it.
    EXPECT_EQ(mlx_parly_mmap_buffer_probe_create(&probe, &report, path.c_str(), cpu.raw()), 0);
    return probe;
  }

  // Kept in the fixture rather than in the probe, so the base address can still be looked up after
  // the probe has been freed.
  mlx_parly_mmap_buffer_probe_report report{};
};

TEST_F(ShimMappingTest, FailedMappingsReportTheirCauseAndLeaveNothing) {
  const fs::path empty = write_bytes("", "empty.safetensors");
  const fs::path full = write_bytes("0123456789", "full.safetensors");
  const fs::path missing = dir_ / "missing.safetensors";
  struct Case {
    const char* label;
    const char* path;
    bool null_stream;
    std::string message_start;
  };
  // The paths are borrowed from the fs::path locals above, which have to outlive this table.
  const std::vector<Case> cases = {
      {"empty file", empty.c_str(), false, "safetensors file is empty at "},
      {"missing file", missing.c_str(), false, "open failed: No such file or directory at "},
      {"a folder", dir_.c_str(), false, "safetensors file is not a regular file at "},
      {"null stream", full.c_str(), true, "expected a non-empty mlx_stream at "},
      {"null path", nullptr, false, "mlx_parly_mmap_buffer_probe_create received null input at "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    errors.messages.clear();
    // A recognisable non-null value here and nonzero fields in the report let the checks below
    // tell an output that was cleared from one that was never written.
    auto* probe = reinterpret_cast<mlx_parly_mmap_buffer_probe*>(0x1);
    mlx_parly_mmap_buffer_probe_report out{1, 2, 3, &probe, &probe};
    const mlx_stream stream = c.null_stream ? mlx_stream{nullptr} : cpu.raw();
    EXPECT_EQ(mlx_parly_mmap_buffer_probe_create(&probe, &out, c.path, stream), 1);
    // Has to be an ASSERT, since the next lines index the first message.
    ASSERT_EQ(errors.messages.size(), 1u);
    EXPECT_THAT(errors.messages[0], StartsWith(c.message_start));
    // The shim's own position, not the caller's.
    EXPECT_THAT(errors.messages[0], HasSubstr("mmap.cpp:"));
    if (c.path == nullptr) {
      // Refused before anything was touched.
      EXPECT_EQ(probe, reinterpret_cast<mlx_parly_mmap_buffer_probe*>(0x1));
      EXPECT_EQ(out.ok, 1);
    } else {
      // Once the inputs are accepted, a failure clears both outputs, so a caller is not left with
      // an old probe or an old address.
      EXPECT_EQ(probe, nullptr);
      EXPECT_EQ(out.ok, 0);
      EXPECT_EQ(out.mapped_length, 0u);
      EXPECT_EQ(out.buffer_length, 0u);
      EXPECT_EQ(out.base, nullptr);
      EXPECT_EQ(out.buffer, nullptr);
    }
  }
}

TEST_F(ShimMappingTest, NullOutputsAreRefusedUntouched) {
  const fs::path full = write_bytes("0123456789");
  mlx_parly_mmap_buffer_probe* probe = nullptr;
  EXPECT_EQ(mlx_parly_mmap_buffer_probe_create(nullptr, &report, full.c_str(), cpu.raw()), 1);
  EXPECT_EQ(mlx_parly_mmap_buffer_probe_create(&probe, nullptr, full.c_str(), cpu.raw()), 1);
  EXPECT_EQ(probe, nullptr);
  EXPECT_THAT(errors.messages, ::testing::Each(StartsWith("mlx_parly_mmap_buffer_probe_create received null input")));
}

TEST_F(ShimMappingTest, MappingIsReadOnlyAndGoesWithTheProbe) {
  // 5000 is not a multiple of the page size, so the expected lengths below are those of the file,
  // not rounded up to whole pages.
  mlx_parly_mmap_buffer_probe* probe = map_counting_file(5000);
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(report.ok, 1);
  EXPECT_EQ(report.mapped_length, 5000u);
  EXPECT_EQ(report.buffer_length, 5000u);
  ASSERT_NE(report.base, nullptr);
  EXPECT_NE(report.buffer, nullptr);
  // Reads the last byte of the file: 4999 & 0xFF is 135.
  EXPECT_EQ(static_cast<const uint8_t*>(report.base)[4999], static_cast<uint8_t>(4999 & 0xFF));
  const auto perms = mapping_permissions(report.base);
  ASSERT_TRUE(perms.has_value());
  // Readable, neither writable nor executable, and private.
  EXPECT_EQ(*perms, "r--p");

  mlx_parly_mmap_buffer_probe_free(probe);
  // The address is only compared with the listed ranges and never read, which would crash once the
  // mapping is gone.
  EXPECT_EQ(mapping_permissions(report.base), std::nullopt);
  // Freeing null is accepted and reports no error, as the next line confirms.
  mlx_parly_mmap_buffer_probe_free(nullptr);
  EXPECT_TRUE(errors.messages.empty());
}

TEST_F(ShimMappingTest, ArrayCreationChecksItsRangeAgainstTheMapping) {
  // Anchors the boundary cases. A (2, 3) float16 array takes 12 bytes: from offset 52 it ends
  // exactly at 64, from 53 it would end at 65. An empty array may start at 64 but not at 65,
  // although it reads nothing in either case.
  constexpr std::size_t kSize = 64;
  mlx_parly_mmap_buffer_probe* probe = map_counting_file(kSize);
  ASSERT_NE(probe, nullptr);
  // Three of these multiplied exceed 64 bits in the element count itself. Two of them times 4 give
  // 2^64 - 2^34 + 4, which still fits, so that case overflows only when multiplied by the 8 bytes
  // of a float64.
  constexpr int32_t kHuge = std::numeric_limits<int32_t>::max();
  struct Case {
    const char* label;
    uint64_t offset;
    std::vector<int32_t> shape;
    int32_t dtype;
    std::optional<std::string> error;  // none: succeeds
  };
  const std::vector<Case> cases = {
      {"float16 (2, 3) in the last 12 bytes", kSize - 12, {2, 3}, MLX_FLOAT16, std::nullopt},
      {"float16 (2, 3) one byte short",
       kSize - 11,
       {2, 3},
       MLX_FLOAT16,
       "mmap array create source range is out of bounds"},
      {"scalar of the last byte", kSize - 1, {}, MLX_UINT8, std::nullopt},
      {"scalar float32 past the end", kSize - 3, {}, MLX_FLOAT32, "mmap array create source range is out of bounds"},
      {"empty array at the very end", kSize, {0, 4}, MLX_FLOAT32, std::nullopt},
      {"offset beyond the mapping", kSize + 1, {0}, MLX_UINT8, "mmap array create source range is out of bounds"},
      {"product overflowing 64 bits",
       0,
       {kHuge, kHuge, kHuge},
       MLX_COMPLEX64,
       "mmap array create source range is out of bounds"},
      {"bytes overflowing 64 bits",
       0,
       {kHuge, kHuge, 4},
       MLX_FLOAT64,
       "mmap array create source range is out of bounds"},
      {"negative dimension", 0, {2, -1}, MLX_UINT8, "negative shape in mmap array create"},
      {"type code 14", 0, {1}, 14, "mlx_parly_mmap_array_create received invalid input"},
      {"type code -1", 0, {1}, -1, "mlx_parly_mmap_array_create received invalid input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    errors.messages.clear();
    mlx_array out = mlx_array_new();
    // An empty vector's data() may be null, and a null shape could be refused as bad input, so
    // scalars pass a valid pointer with rank 0. Were its value read as a dimension, the scalar of
    // the last byte would be refused as out of range.
    const int32_t status = mlx_parly_mmap_array_create(&out, probe, c.offset, c.shape.empty() ? &kHuge : c.shape.data(),
                                                       static_cast<int32_t>(c.shape.size()), c.dtype);
    if (c.error) {
      EXPECT_EQ(status, 1);
      // A failed create leaves the fresh handle empty, so there is nothing to free before moving
      // to the next case.
      EXPECT_EQ(out.ctx, nullptr);
      ASSERT_EQ(errors.messages.size(), 1u);
      EXPECT_THAT(errors.messages[0], StartsWith(*c.error + " at "));
      continue;
    }
    ASSERT_EQ(status, 0) << ::testing::PrintToString(errors.messages);
    // The handle is passed on to the wrapper instead of being freed by hand. The wrapper lives
    // within one iteration, so it is gone before the probe is freed after the loop.
    const Array a = Array::from_raw(out);
    EXPECT_EQ(a.shape(), c.shape);
    EXPECT_EQ(mlx_array_dtype(a.raw()), static_cast<mlx_dtype>(c.dtype));
  }
  mlx_parly_mmap_buffer_probe_free(probe);
}

TEST_F(ShimMappingTest, ArrayPointsIntoTheMappingAndReplacesTheHeldOne) {
  mlx_parly_mmap_buffer_probe* probe = map_counting_file(64);
  ASSERT_NE(probe, nullptr);
  const int32_t shape[] = {4};
  mlx_array out = mlx_array_new();
  ASSERT_EQ(mlx_parly_mmap_array_create(&out, probe, 8, shape, 1, MLX_UINT8), 0);
  const uint8_t* first = mlx_array_data_uint8(out);
  // Equal addresses, not merely equal values, show that the array refers to the mapping and not to
  // a copy.
  EXPECT_EQ(first, static_cast<const uint8_t*>(report.base) + 8);

  // A second create into the same handle releases the first array.
  ASSERT_EQ(mlx_parly_mmap_array_create(&out, probe, 16, shape, 1, MLX_UINT8), 0);
  const uint8_t* second = mlx_array_data_uint8(out);
  EXPECT_EQ(second, static_cast<const uint8_t*>(report.base) + 16);
  // Offset 16 of the counting file holds 16, so these values can't come from the first array,
  // which began at 8.
  EXPECT_EQ(std::vector<uint8_t>(second, second + 4), (std::vector<uint8_t>{16, 17, 18, 19}));

  // Failures leave the held array alone.
  EXPECT_EQ(mlx_parly_mmap_array_create(&out, probe, 63, shape, 1, MLX_UINT8), 1);
  EXPECT_EQ(mlx_array_data_uint8(out), second);
  // From here on the arguments themselves are invalid: a negative rank, then a null shape, a null
  // probe and a null output handle.
  EXPECT_EQ(mlx_parly_mmap_array_create(&out, probe, 0, shape, -1, MLX_UINT8), 1);
  EXPECT_EQ(mlx_parly_mmap_array_create(&out, probe, 0, nullptr, 1, MLX_UINT8), 1);
  EXPECT_EQ(mlx_parly_mmap_array_create(&out, nullptr, 0, shape, 1, MLX_UINT8), 1);
  EXPECT_EQ(mlx_parly_mmap_array_create(nullptr, probe, 0, shape, 1, MLX_UINT8), 1);
  EXPECT_EQ(mlx_array_data_uint8(out), second);
  mlx_array_free(out);
  mlx_parly_mmap_buffer_probe_free(probe);
}

// ---- MmapSafetensors ----

TEST_F(MmapTest, LoadRefusesTensorsThatStartOffTheirElementBoundary) {
  struct Case {
    const char* label;
    std::string dtype;
    int64_t elements;  // 4 bytes of data, 8 for U64
    // The remainder by the element size decides: 130 leaves 2 for a 4-byte float but 0 for a
    // 2-byte one, and 132 leaves 4 for an 8-byte integer, while 136 is 17 times 8.
    uint64_t data_start;
    bool loads;
  };
  // The single tensor starts where the data area starts.
  const std::vector<Case> cases = {
      {"float32 at 130", "F32", 1, 130, false},  {"float32 at 132", "F32", 1, 132, true},
      {"bfloat16 at 130", "BF16", 2, 130, true}, {"bfloat16 at 131", "BF16", 2, 131, false},
      {"uint64 at 132", "U64", 1, 132, false},   {"uint64 at 136", "U64", 1, 136, true},
      {"uint8 at 131", "U8", 4, 131, true},      {"bool at 129", "BOOL", 4, 129, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t> bytes(c.dtype == "U64" ? 8 : 4, 1);
    // The tensor's own data offset is 0 in every case, so the differing outcomes come from its
    // position in the file, header included.
    const fs::path path = write_tensors({{"t", c.dtype, {c.elements}, bytes}}, c.data_start);
    // Declared inside the loop so the mapping is dropped before the next case rewrites the same
    // path. Touching mapped pages beyond the end of a truncated file raises SIGBUS.
    auto mapped = MmapSafetensors::load(path, cpu);
    if (c.loads) {
      ASSERT_TRUE(mapped.has_value()) << mapped.error();
      // The mapping covers the header as well as the data.
      EXPECT_EQ(mapped->report().mapped_length, fs::file_size(path));
      EXPECT_TRUE(mapped->array("t").has_value());
    } else {
      ASSERT_FALSE(mapped.has_value());
      EXPECT_EQ(mapped.error(), MlxError::check("MmapSafetensors::load unaligned tensor"));
    }
  }
  // Covers the refused cases too: the alignment check belongs to the wrapper, so no shim error is
  // reported.
  EXPECT_TRUE(errors.messages.empty());
}

TEST_F(MmapTest, LoadPassesCatalogAndTypeErrorsThroughAndMapsNothing) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string_view context;
  };
  std::string bad_type(8, '\0');
  const std::string header = R"({"t":{"dtype":"F8_E4M3","shape":[1],"data_offsets":[0,1]}})";
  // One byte is enough for the length, because the header is 58 characters long; the other seven
  // stay zero.
  bad_type[0] = static_cast<char>(header.size());
  // The single data byte matches the offsets [0,1], which leaves the type name as the only thing
  // to object to.
  bad_type += header + "x";
  const std::vector<Case> cases = {
      {"unknown element type", bad_type, "SafetensorsTensorInfo::dtype_mlx"},
      {"too short for a length", "abc", "SafetensorsCatalog::load header length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto mapped = MmapSafetensors::load(write_bytes(c.bytes), cpu);
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error().context, c.context);
  }
  auto missing = MmapSafetensors::load(dir_ / "missing.safetensors", cpu);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().context, "SafetensorsCatalog::load open");
  // Nothing reached the shim.
  EXPECT_TRUE(errors.messages.empty());
}

TEST_F(MmapTest, AnEmptyHeaderFileFailsInTheShim) {
  // A file that is nothing but a valid empty header has no tensor to refuse, so the mapping
  // itself is what fails (here with a null stream).
  std::string bytes(8, '\0');
  // The prefix states a header of 2 bytes, which is exactly "{}", so the file is 10 bytes long
  // with an empty data area.
  bytes[0] = 2;
  bytes += "{}";
  auto mapped = MmapSafetensors::load(write_bytes(bytes), Stream::from_raw(mlx_stream{nullptr}));
  ASSERT_FALSE(mapped.has_value());
  // Unlike the wrapper's own checks, a shim failure carries the status the shim returned and the
  // name of the function that failed.
  EXPECT_EQ(mapped.error(), (MlxError{1, "mlx_parly_mmap_buffer_probe_create"}));
  ASSERT_EQ(errors.messages.size(), 1u);
  EXPECT_THAT(errors.messages[0], StartsWith("expected a non-empty mlx_stream"));
}

TEST_F(MmapTest, ArraysReadBackBitIdenticalWithoutCopying) {
  const std::vector<float> f32 = {1.5f, -0.0f, std::numeric_limits<float>::infinity(), 3e-39f};
  const std::vector<uint16_t> bf16 = {0x3f80, 0x8000, 0x7fc1, 0x0001, 0xff80, 0x1234};
  const std::vector<uint32_t> u32 = {0xdeadbeefu, 0, 0xffffffffu, 7};
  const std::vector<int64_t> i64 = {std::numeric_limits<int64_t>::min(), -1};
  const std::vector<uint16_t> f16 = {0x3c00};
  const std::vector<uint8_t> u8 = {1, 2, 3};
  const std::vector<RawTensor> tensors = {
      {"a.i64", "I64", {2}, bytes_of(i64)},       {"g.empty", "F32", {0, 3}, {}},
      {"b.f32", "F32", {2, 2}, bytes_of(f32)},    {"c.u32", "U32", {1, 4}, bytes_of(u32)},
      {"d.bf16", "BF16", {3, 2}, bytes_of(bf16)}, {"e.f16", "F16", {}, bytes_of(f16)},
      {"f.u8", "U8", {3}, bytes_of(u8)},
  };
  // The data is ordered by falling element size, which keeps every tensor aligned without gaps.
  // From 4096, the 16-byte a.i64, b.f32 and c.u32 start at 4096, 4112 and 4128, then d.bf16 at
  // 4144, e.f16 at 4156 and f.u8 at 4158. g.empty takes no room.
  const fs::path path = write_tensors(tensors, 4096);
  auto mapped = MmapSafetensors::load(path, cpu);
  ASSERT_TRUE(mapped.has_value()) << mapped.error();
  const auto* base = static_cast<const uint8_t*>(mapped->report().base);
  for (const auto& t : tensors) {
    SCOPED_TRACE(t.name);
    auto a = mapped->array(t.name);
    ASSERT_TRUE(a.has_value()) << a.error();
    // The header uses 64-bit dimensions and MLX 32-bit ones, so the shape is converted before
    // comparing.
    std::vector<int32_t> shape(t.shape.begin(), t.shape.end());
    EXPECT_EQ(a->shape(), shape);
    EXPECT_EQ(mlx_array_nbytes(a->raw()), t.bytes.size());
    // MLX arrays are lazy; evaluating first makes sure the data pointer may be asked for.
    ASSERT_EQ(mlx_array_eval(a->raw()), 0);
    // The data pointer is the tensor's place in the mapping: nothing was copied.
    const auto* data = mlx_array_data_uint8(a->raw());
    const auto* info = mapped->catalog().find(t.name);
    ASSERT_NE(info, nullptr);
    // The address is compared here only for the type that the uint8 accessor is meant for; c.u32
    // gets the same check through its own accessor below.
    if (t.dtype == "U8") {
      EXPECT_EQ(data, base + info->file_range.first);
    }
    // std::equal, not memcmp: an empty tensor's bytes have no data pointer.
    EXPECT_TRUE(std::equal(t.bytes.begin(), t.bytes.end(), base + info->file_range.first)) << t.name;
  }
  // Element values through the runtime's own conversions.
  auto b = mapped->array("b.f32");
  ASSERT_TRUE(b.has_value());
  auto values = b->to_vec_f32();
  ASSERT_TRUE(values.has_value());
  // Compares the 16 bytes of four floats, because == would take -0.0f and 0.0f for the same value.
  EXPECT_EQ(std::memcmp(values->data(), f32.data(), 16), 0);
  // The array is a temporary that is gone after this statement. The pointer remains usable because
  // it points into the mapping, which `mapped` still holds.
  const auto* u32_data = mlx_array_data_uint32(mapped->array("c.u32")->raw());
  ASSERT_NE(u32_data, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(u32_data, u32_data + 4), u32);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(u32_data), base + mapped->catalog().find("c.u32")->file_range.first);
  EXPECT_TRUE(errors.messages.empty());
}

TEST_F(MmapTest, ArrayOfAnAbsentNameNeverReachesTheShim) {
  const fs::path path = write_tensors({{"t", "U8", {1}, {9}}}, 64);
  auto mapped = MmapSafetensors::load(path, cpu);
  ASSERT_TRUE(mapped.has_value()) << mapped.error();
  auto a = mapped->array("absent");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(), MlxError::check("MmapSafetensors::array missing tensor"));
  // The successful load was silent as well, so the empty list covers both calls.
  EXPECT_TRUE(errors.messages.empty());
}

TEST_F(MmapTest, Mxfp8MatrixComesFromTheMappingWithItsLayoutChecked) {
  // Two rows of 32 columns: 8 words of packed values and 1 scale per row.
  std::vector<uint32_t> packed(16);
  // Every word differs, so the two rows are not interchangeable.
  for (std::size_t i = 0; i < packed.size(); ++i) packed[i] = 0x38383838u + static_cast<uint32_t>(i);
  const std::vector<uint8_t> scales = {127, 128};
  // The "bad" pair has the same weight as "m" and only its scales are off, (2, 2) instead of (2,
  // 1). Loading accepts it, since each tensor is valid alone; the pair is checked when a matrix is
  // requested.
  const fs::path path = write_tensors({{"m.weight", "U32", {2, 8}, bytes_of(packed)},
                                       {"bad.weight", "U32", {2, 8}, bytes_of(packed)},
                                       {"m.scales", "U8", {2, 1}, scales},
                                       {"bad.scales", "U8", {2, 2}, {1, 1, 1, 1}}},
                                      512);
  auto mapped = MmapSafetensors::load(path, cpu);
  ASSERT_TRUE(mapped.has_value()) << mapped.error();

  // The prefix selects the pair "m.weight" and "m.scales".
  auto matrix = mapped->mxfp8_matrix("m", 32, 8);
  ASSERT_TRUE(matrix.has_value()) << matrix.error();
  EXPECT_EQ(matrix->weight.shape(), (std::vector<int32_t>{2, 8}));
  EXPECT_EQ(matrix->scales.shape(), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(matrix->group_size, 32);
  EXPECT_EQ(matrix->bits, 8);
  EXPECT_EQ(matrix->weight.dtype(), DType::Uint32);
  EXPECT_EQ(matrix->scales.dtype(), DType::Uint8);

  struct Case {
    const char* label;
    std::string prefix;
    int32_t group_size;
    int32_t bits;
    std::string_view context;
  };
  // The first three cases use the good pair, so only the parameters can be the cause; the last two
  // use accepted parameters, so only the tensors can be.
  const std::vector<Case> cases = {
      {"group size 64", "m", 64, 8, "SafetensorsCatalog::mxfp8_tensor params"},
      {"negative group size", "m", -32, 8, "SafetensorsCatalog::mxfp8_tensor params"},
      {"bits 4", "m", 32, 4, "SafetensorsCatalog::mxfp8_tensor params"},
      {"scales of the wrong shape", "bad", 32, 8, "SafetensorsCatalog::mxfp8_tensor scales shape"},
      {"absent prefix", "none", 32, 8, "SafetensorsCatalog::mxfp8_tensor weight"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto refused = mapped->mxfp8_matrix(c.prefix, c.group_size, c.bits);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().context, c.context);
  }
}

TEST_F(MmapTest, DroppingUnmapsAndMovingKeepsOneOwner) {
  const fs::path path = write_tensors({{"t", "U8", {2}, {4, 5}}}, 64);
  // Declared outside the block so the address outlives its owner; it is only looked up afterwards,
  // never read.
  const void* base = nullptr;
  {
    auto mapped = MmapSafetensors::load(path, cpu);
    ASSERT_TRUE(mapped.has_value()) << mapped.error();
    base = mapped->report().base;
    ASSERT_TRUE(mapping_permissions(base).has_value());
    MmapSafetensors moved = std::move(*mapped);
    // The moved-from object has to give up its pointer, because both objects are destroyed at the
    // end of the block and the mapping may be released only once.
    EXPECT_EQ(mapped->mapping(), nullptr);
    EXPECT_NE(moved.mapping(), nullptr);
    {
      // This inner block ends the array's life first, so the final check depends on the mapping's
      // owner alone.
      auto a = moved.array("t");
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(mlx_array_data_uint8(a->raw())[1], 5);
    }
    // Dropping an array does not unmap the file while `moved` still holds the mapping.
    EXPECT_TRUE(mapping_permissions(base).has_value());
  }
  EXPECT_FALSE(mapping_permissions(base).has_value());
}

}  // namespace
}  // namespace parly_mlx
