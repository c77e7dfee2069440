// The calibration fixture: the checks and messages of the loader, override versus reference
// recordings, durations, the search for the default location, and the shipped recording itself.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/calibration/fixture.h"
#include "serve/calibration/identity.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace serve::calibration;

// Appends the low `bytes` bytes of the value, least significant first, which is the byte order WAV
// headers and samples use. Higher bits are dropped without notice, so the width must be large
// enough: 16000 (0x3E80) in four bytes becomes 80 3E 00 00.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A PCM WAV file with `frames` frames of a small ramp.
std::string wav(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, std::size_t frames) {
  // Bytes per frame, with one sample for each channel: 2 for 16-bit mono, 4 for 16-bit stereo. The
  // byte rate and block alignment fields below both derive from it.
  const std::uint32_t block = channels * bits / 8;
  std::string data;
  // The modulus keeps each sample under 200, so the same ramp fits 8, 16 and 24 bits without going
  // negative in the wider two. It runs 0, 7, 14 and so on, and wraps at i = 29, where 203 becomes
  // 3.
  for (std::size_t i = 0; i < frames * channels; ++i) put_le(data, (i * 7) % 200, bits / 8);
  std::string out = "RIFF";
  // The RIFF size counts what follows the size field itself: 4 bytes for "WAVE", 24 for the fmt
  // chunk with its header and 8 for the data chunk header make 36, plus the samples.
  put_le(out, 36 + data.size(), 4);
  out += "WAVEfmt ";
  put_le(out, 16, 4);
  // Format tag 1 means integer PCM. The 16 written just before is the length of the fmt fields
  // from here to the bit depth.
  put_le(out, 1, 2);
  put_le(out, channels, 2);
  put_le(out, rate, 4);
  put_le(out, rate * block, 4);
  put_le(out, block, 2);
  put_le(out, bits, 2);
  out += "data";
  put_le(out, data.size(), 4);
  return out + data;
}

// GoogleTest builds a new object for each test, so tests never share a temporary directory and can
// reuse file names.
class FixtureFiles : public ::testing::Test {
 protected:
  serve_test::TempDir tmp;

  // Returns the full path so that a test can pass it straight to the loader. The name may hold a
  // folder, as in "src/calibrate.wav", which relies on write_file making missing parents.
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = tmp.path() / name;
    serve_test::write_file(path, bytes);
    return path;
  }
};

TEST_F(FixtureFiles, RefusalsInCheckOrder) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // Apart from the 44.1 kHz stereo entry, each file breaks a single rule. That entry breaks two,
  // and its message shows that the rate is tested before the channel count.
  const std::vector<Case> cases = {
      {"44.1 kHz", wav(44100, 1, 16, 10), "calibration fixture must be 16000Hz, got 44100"},
      {"44.1 kHz stereo: the rate is checked first", wav(44100, 2, 16, 10),
       "calibration fixture must be 16000Hz, got 44100"},
      {"stereo", wav(16000, 2, 16, 10), "calibration fixture must be mono, got 2"},
      {"24-bit", wav(16000, 1, 24, 10), "calibration fixture must be PCM16, got 24 bits per sample"},
      {"8-bit", wav(16000, 1, 8, 10), "calibration fixture must be PCM16, got 8 bits per sample"},
  };
  for (const auto& tc : cases) {
    const auto loaded = load_calibration_fixture(write("f.wav", tc.bytes));
    ASSERT_FALSE(loaded.has_value()) << tc.what;
    // Comparing the whole chain rather than the message also proves that these refusals carry no
    // underlying cause.
    EXPECT_EQ(loaded.error().chain(), tc.message) << tc.what;
  }
}

TEST_F(FixtureFiles, UnreadableAndUnparsableFiles) {
  const fs::path missing = tmp.path() / "nope.wav";
  auto loaded = load_calibration_fixture(missing);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "failed reading calibration fixture " + missing.string());
  EXPECT_EQ(loaded.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});

  // A directory exists but has no bytes to read, so it must be reported as a read failure and not
  // as a parsing failure.
  loaded = load_calibration_fixture(tmp.path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "failed reading calibration fixture " + tmp.path().string());

  // An empty file is read without trouble and then has no header to parse, so it belongs with the
  // junk text and not with the read failures.
  for (const std::string& junk : {std::string("not audio at all, just text"), std::string()}) {
    const fs::path path = write("junk.wav", junk);
    loaded = load_calibration_fixture(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "failed parsing calibration fixture " + path.string());
    // Only the number of causes is fixed here, which leaves the parser free to word its own
    // explanation.
    EXPECT_EQ(loaded.error().causes().size(), 1u);
  }
}

TEST_F(FixtureFiles, OverrideRecordingsAndDurations) {
  struct Case {
    std::size_t samples;
    std::uint64_t duration_ms;
  };
  // Durations are samples * 1000 / 16000, rounded down: 15999 samples are 999.94 ms and give 999,
  // 16015 are 1000.94 ms and give 1000, and a single sample gives 0. A recording with no samples
  // at all is still accepted.
  for (const auto& tc : std::vector<Case>{{16015, 1000}, {16000, 1000}, {15999, 999}, {1, 0}, {0, 0}}) {
    const std::string bytes = wav(16000, 1, 16, tc.samples);
    const auto loaded = load_calibration_fixture(write("ok.wav", bytes));
    ASSERT_TRUE(loaded.has_value()) << tc.samples << ": " << loaded.error().chain();
    EXPECT_EQ(loaded->id, "override");
    EXPECT_EQ(loaded->samples.size(), tc.samples);
    EXPECT_EQ(loaded->duration_ms, tc.duration_ms) << tc.samples;
    EXPECT_EQ(loaded->sample_rate_hz, 16000u);
    EXPECT_EQ(loaded->channels, 1u);
    // The digest covers the file's complete bytes, header included, so two files with equal
    // samples but different headers count as different recordings.
    EXPECT_EQ(loaded->audio_sha256, sha256_hex_bytes(bytes));
    EXPECT_FALSE(loaded->expected_final_chars.has_value());
    EXPECT_FALSE(loaded->expected_final_sha256.has_value());
  }
  // Samples come through as written.
  const auto loaded = load_calibration_fixture(write("ramp.wav", wav(16000, 1, 16, 5)));
  EXPECT_EQ(loaded->samples, (std::vector<std::int16_t>{0, 7, 14, 21, 28}));
}

TEST_F(FixtureFiles, ReferenceRecordingCarriesItsTranscriptFactsOnlyWhenKnown) {
  const std::string bytes = wav(16000, 1, 16, 100);
  const fs::path path = write("ref.wav", bytes);
  // The digest matches the file just written and both transcript facts are present, which together
  // earn the reference id. The 100 here is the transcript length and has nothing to do with the
  // 100 samples above.
  const ReferenceRecording known{sha256_hex_bytes(bytes), 100, std::string(64, 'e')};
  auto loaded = load_calibration_fixture(path, known);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->id, "zolt-mono-16k-v1");
  EXPECT_EQ(loaded->expected_final_chars, 100u);
  EXPECT_EQ(loaded->expected_final_sha256, std::string(64, 'e'));
  EXPECT_EQ(loaded->summary().id, "zolt-mono-16k-v1");

  // A matching digest alone is not enough: without the transcript length and digest, the recording
  // stays an ordinary override.
  const ReferenceRecording digest_only{sha256_hex_bytes(bytes), std::nullopt, std::nullopt};
  loaded = load_calibration_fixture(path, digest_only);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->id, "override");
}

TEST(ShippedFixture, IsTheRecordingTheConstantsDescribe) {
  const fs::path path = source_tree_fixture_path();
  ASSERT_TRUE(fs::exists(path)) << path;
  const auto loaded = load_calibration_fixture(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().chain();
  EXPECT_EQ(loaded->audio_sha256, kReferenceFixtureSha256);
  EXPECT_GE(loaded->duration_ms, 8000u);
  EXPECT_LE(loaded->duration_ms, 12000u);
  // The transcript facts stay unclaimed until the engine's transcript is known.
  EXPECT_EQ(loaded->id, "override");
  // Script, digest and length are separate constants that must be changed together, or one of
  // these two checks fails.
  EXPECT_EQ(sha256_hex_bytes(kReferenceScript), kReferenceTranscriptSha256);
  EXPECT_EQ(kReferenceScript.size(), kReferenceTranscriptChars);
}

TEST_F(FixtureFiles, DefaultLocationSearch) {
  // The installed location is found from the executable by going up two levels, from
  // prefix/bin/parly-serve to prefix, and then down into share/parly/calibration.
  const fs::path prefix = tmp.path() / "prefix";
  const fs::path exe = prefix / "bin" / "parly-serve";
  const fs::path installed = prefix / "share" / "parly" / "calibration" / "calibrate.wav";
  const fs::path source = tmp.path() / "src" / "calibrate.wav";

  // Nothing exists yet.
  EXPECT_EQ(calibration_fixture_path_from(std::nullopt, exe, source), std::nullopt);
  // The variable wins and is used as given, even empty or missing.
  EXPECT_EQ(calibration_fixture_path_from(std::string("/x/y.wav"), exe, source), fs::path("/x/y.wav"));
  // An unset variable lets the search go on, while an empty one ends it with an empty path. The
  // two must not be merged.
  EXPECT_EQ(calibration_fixture_path_from(std::string(), exe, source), fs::path());

  // The files appear in reverse order of preference: the source copy is found while it is alone,
  // then loses to the installed one. Creating both at once would hide the fallback.
  write("src/calibrate.wav", "x");
  EXPECT_EQ(calibration_fixture_path_from(std::nullopt, exe, source), source);
  serve_test::write_file(installed, "x");
  EXPECT_EQ(calibration_fixture_path_from(std::nullopt, exe, source), installed);
  // An executable without two parent levels has no installed location.
  EXPECT_EQ(calibration_fixture_path_from(std::nullopt, fs::path("/parly-serve"), std::nullopt), std::nullopt);
  // With the executable's path unknown, the installed step is skipped and the search still reaches
  // the source copy.
  EXPECT_EQ(calibration_fixture_path_from(std::nullopt, std::nullopt, source), source);

  // An empty variable is a path, and loading it fails with the read error.
  serve_test::ScopedEnv empty(kFixtureVariable, std::string());
  const auto path = default_calibration_fixture_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, fs::path());
  const auto loaded = load_calibration_fixture(*path);
  ASSERT_FALSE(loaded.has_value());
  // The message ends in a space because the empty path is appended after it.
  EXPECT_EQ(loaded.error().message(), "failed reading calibration fixture ");
}

}  // namespace
