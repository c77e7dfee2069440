// The calibration fixture: the recording a calibration feeds to the engine, where it is found,
// the checks it must pass (16 kHz, mono, 16-bit WAV), its digest, and the transcript facts known
// for the shipped recording.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/server_defaults.h"
#include "serve/calibration/records.h"
#include "serve/error.h"

namespace serve::calibration {

inline constexpr const char* kFixtureVariable = "PARLY_CALIBRATION_FIXTURE";
inline constexpr std::uint32_t kFixtureSampleRate = parly::common::kSampleRateHz;

struct CalibrationFixture {
  std::string id;
  std::uint32_t sample_rate_hz = kFixtureSampleRate;
  std::uint16_t channels = 1;
  std::uint64_t duration_ms = 0;
  std::string audio_sha256;
  std::optional<std::uint64_t> expected_final_chars;
  std::optional<std::string> expected_final_sha256;
  std::vector<std::int16_t> samples;

  CalibrationFixtureSummary summary() const;
};

// What is known about a recording that carries the reference id: its file digest and, when the
// engine's transcript of it is known, that transcript's character count and digest.
struct ReferenceRecording {
  std::string audio_sha256;
  std::optional<std::uint64_t> transcript_chars;
  std::optional<std::string> transcript_sha256;
};

// The shipped recording. The engine's exact transcript of it has not been taken, so no transcript
// facts are claimed: it loads as an override recording, whose quality test is a non-empty
// transcript, until they are filled in.
ReferenceRecording shipped_reference_recording();

// Where the server looks when no fixture is named, in order: PARLY_CALIBRATION_FIXTURE (as given,
// even empty); beside an installed executable, <prefix>/share/parly/calibration/calibrate.wav for
// <prefix>/bin/parly-serve; the source tree's copy, for programs run from a build tree.
std::optional<std::filesystem::path> default_calibration_fixture_path();

// The same search with its inputs given: the variable's value, the executable's path and the
// source tree's copy. Candidates other than the variable count only when an entry exists there.
std::optional<std::filesystem::path> calibration_fixture_path_from(
    const std::optional<std::string>& variable, const std::optional<std::filesystem::path>& executable,
    const std::optional<std::filesystem::path>& source_copy);

// The source tree's copy of the shipped recording, as this program was built.
std::filesystem::path source_tree_fixture_path();

std::expected<CalibrationFixture, Error> load_calibration_fixture(
    const std::filesystem::path& path, const ReferenceRecording& reference = shipped_reference_recording());

// The checks and summary of a fixture already in memory; `path` only names it in messages.
std::expected<CalibrationFixture, Error> parse_calibration_fixture(std::string_view bytes,
                                                                   const std::filesystem::path& path,
                                                                   const ReferenceRecording& reference);

// sample count / 16, rounded down: whole milliseconds of 16 kHz audio.
std::uint64_t fixture_duration_ms(std::uint64_t samples);

}  // namespace serve::calibration
