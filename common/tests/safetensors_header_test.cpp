// The safetensors header steps: the length is little-endian, the size check holds at the exact
// boundary and never wraps for forged lengths, and a header that cannot be read is told apart
// from one that is not strict JSON.

#include "common/safetensors_header.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace {

using parly::common::check_safetensors_header_fits;
using parly::common::FileDescriptor;
using parly::common::read_safetensors_header_json;
using parly::common::read_safetensors_header_length;
using parly::common::ReadFailure;

// Writes small files and runs the three header steps on their descriptors: reading the 8-byte
// length, checking it against the file size, and parsing the JSON. Each test gets its own folder
// from SetUp, file_of fills it with numbered files, and TearDown removes it. The steps share the
// descriptor's file offset, so the JSON is read from wherever the previous read stopped.
class SafetensorsHeaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "safetensors-header-XXXXXX");
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload reports a filesystem failure here instead of throwing, so a failed
    // cleanup does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A file of exactly these bytes, opened for reading at its start.
  FileDescriptor file_of(const std::string& bytes) {
    const auto path = dir_ / std::to_string(count_++);
    // The unnamed stream is flushed and closed at the semicolon, before the file is opened for
    // reading.
    std::ofstream(path, std::ios::binary) << bytes;
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  static std::string length_field(std::uint64_t n) {
    std::string bytes(8, '\0');
    // Byte i takes bits 8i to 8i+7, whatever the host's byte order: 258 becomes 02 01 followed by
    // six zero bytes.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return bytes;
  }

  std::filesystem::path dir_;
  int count_ = 0;
};

TEST_F(SafetensorsHeaderTest, LengthIsLittleEndian) {
  // The explicit size 8 keeps the zero bytes; without it the string would end after the second
  // byte. The first two bytes give 0x0201 and the last, 0x80, sets bit 63, so a reversed order or
  // a lost high byte would show.
  const auto file = file_of(std::string("\x01\x02\x00\x00\x00\x00\x00\x80", 8));
  const auto length = read_safetensors_header_length(file.get());
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(*length, 0x8000000000000201ULL);

  // Seven bytes are one too few, which must be reported as an early end and not as a partial
  // number.
  const auto short_file = file_of("1234567");
  const auto short_length = read_safetensors_header_length(short_file.get());
  ASSERT_FALSE(short_length.has_value());
  EXPECT_TRUE(short_length.error().ended_early());
}

TEST_F(SafetensorsHeaderTest, FitCheckUsesWhatTheFileHolds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::size_t file_bytes;
    std::uint64_t header_len;
    bool fits;
  };
  // A header fits when its length is at most the file size minus 8, or 0 for a file shorter than
  // that. With 18 bytes, 10 fits and 11 does not. Adding 8 to the length instead would wrap: kMax
  // - 7 becomes 0 and would seem to fit.
  const Case cases[] = {
      {"header ends at the end of the file", 8 + 10, 10, true},
      {"one byte beyond", 8 + 10, 11, false},
      {"empty header in a bare length field", 8, 0, true},
      {"file shorter than the length field", 5, 0, true},
      {"file shorter than the length field, any header", 5, 1, false},
      {"forged length near the top of the range", 8 + 10, kMax, false},
      {"forged length that would wrap when 8 is added", 8 + 10, kMax - 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The length is passed separately, so only the size of this file matters, not its content.
    const auto file = file_of(std::string(c.file_bytes, ' '));
    const auto fits = check_safetensors_header_fits(file.get(), c.header_len);
    EXPECT_EQ(fits.has_value(), c.fits);
    if (!fits) {
      EXPECT_TRUE(fits.error().ended_early());
    }
  }

  // A length of 0 fits every open file above, so only the bad descriptor can cause this failure,
  // and it keeps its errno instead of counting as an early end.
  const auto closed = check_safetensors_header_fits(-1, 0);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), ReadFailure{EBADF});
}

TEST_F(SafetensorsHeaderTest, HeaderJsonIsReadStrictly) {
  const std::string header = R"({"a":{"dtype":"F32"},"__metadata__":{}})";
  const auto good = file_of(length_field(header.size()) + header);
  // This read also moves the offset past the length field; without it the JSON step would start on
  // the length bytes.
  ASSERT_EQ(*read_safetensors_header_length(good.get()), header.size());
  const auto json = read_safetensors_header_json(good.get(), header.size());
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ((*json)["a"]["dtype"], "F32");

  struct Case {
    const char* name;
    std::string header;
    std::uint64_t header_len;
    bool read_failed;
  };
  // These files carry no length field, so the JSON starts at offset 0. The first two lengths match
  // their text exactly, leaving the parser to refuse it; the last asks for 20 bytes where there
  // are 7, so the read fails first.
  const Case cases[] = {
      {"a key given twice", R"({"a":1,"a":2})", 13, false},
      {"not JSON", "{nope}", 6, false},
      {"fewer bytes than the length says", R"({"a":1})", 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = file_of(c.header);
    const auto failed = read_safetensors_header_json(file.get(), c.header_len);
    ASSERT_FALSE(failed.has_value());
    // The read member is set only when the bytes could not be obtained. The text given to as_error
    // is used in that case alone; a parse failure keeps its own message.
    EXPECT_EQ(failed.error().read.has_value(), c.read_failed);
    if (c.read_failed) {
      EXPECT_TRUE(failed.error().read->ended_early());
      EXPECT_EQ(failed.error().as_error("too short").message(), "too short");
    } else {
      EXPECT_FALSE(failed.error().json_message.empty());
      EXPECT_EQ(failed.error().as_error("too short").message(), failed.error().json_message);
    }
    // Both sorts of failure end up as the same error kind, so only the message tells them apart
    // after conversion.
    EXPECT_EQ(failed.error().as_error("too short").kind(), parly::common::ErrorKind::corrupt);
  }
}

}  // namespace
