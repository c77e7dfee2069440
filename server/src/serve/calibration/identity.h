// What a live calibration is valid for: engine, model (a fingerprint of its quantisation facts and
// files) and machine. Computed anew for every status request and every calibration run; nothing
// here is cached, so a changed model folder or machine shows at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/calibration_fixture.h"
#include "serve/artifacts.h"
#include "serve/calibration/records.h"

namespace serve::calibration {

inline constexpr std::string_view kEngineBuildId = "voxparly-calibration.2026.7";
inline constexpr std::uint32_t kCalibrationSchema = 2;

// The calibration recording the server ships (resources/calibration/calibrate.wav): espeak-ng
// reading kReferenceScript, 16 kHz mono 16-bit. Its digest is what a stored calibration is
// matched against; the application checks stored calibrations against the same definition.
inline constexpr std::string_view kReferenceFixtureSha256 = parly::common::kReferenceFixtureSha256;
inline constexpr std::string_view kReferenceFixtureId = "zolt-mono-16k-v1";
inline constexpr std::string_view kOverrideFixtureId = "override";
// The words spoken in the shipped recording: 100 characters, and their SHA-256.
inline constexpr std::string_view kReferenceScript =
    "Parly measures how quickly this computer turns spoken words into text, one short step at a time now.";
inline constexpr std::uint64_t kReferenceTranscriptChars = 100;
inline constexpr std::string_view kReferenceTranscriptSha256 =
    "ee34d94ec7e55e426acf24902517a6d890aa92ceaa659c97176920b5ccf64378";

// Where Linux publishes the machine's model name (the counterpart of the Mac's hw.model).
inline constexpr const char* kProductNamePath = "/sys/class/dmi/id/product_name";

struct ModelQuantIdentity {
  std::optional<std::uint64_t> quantization_bits;
  std::optional<std::uint64_t> quantization_group_size;
  std::string model_tier;         // "enhanced", "balanced" or "unknown"
  std::string quantization_mode;  // lower-case mode, "none", "affine" or "unknown"
};

ModelQuantIdentity model_quant_identity(std::string_view model_id, const ModelArtifacts& artifacts);

struct LiveCalibrationIdentity {
  std::string engine;
  std::string engine_build_id;
  std::string model_hash;
  std::string model_tier;
  std::string quantization_mode;
  std::optional<std::uint64_t> quantization_bits;
  std::optional<std::uint64_t> quantization_group_size;
  std::string hardware_key;

  // Never fails: unreadable files only leave their facts out of the fingerprint.
  static LiveCalibrationIdentity for_artifacts(std::string_view engine, std::string_view model_id,
                                               const ModelArtifacts& artifacts,
                                               const std::filesystem::path& product_name_path = kProductNamePath);
};

std::string sha256_hex_bytes(std::string_view bytes);

// The fingerprint of the model: quantisation facts, layout, hints, configuration facts, and the
// name, size and modification time of the weights and tokenizer files (never their contents).
std::string model_hash(std::string_view model_id, const ModelQuantIdentity& quant, const ModelArtifacts& artifacts);

// "<os>-<arch>", then ":" and the trimmed product name when it is non-empty UTF-8 text.
std::string hardware_key_text(std::optional<std::string_view> product_name);
// SHA-256 of the text above, with the product name read from `product_name_path`.
std::string hardware_key(const std::filesystem::path& product_name_path = kProductNamePath);

// The metadata block every result carries: the identity, the fixture digest, the run's four
// budgets and the budget label the paces were chosen under (none for a failed result), stamped
// with the wall-clock time of the call.
LiveCalibrationMetadata calibration_metadata(const LiveCalibrationIdentity& identity, std::string_view fixture_hash,
                                             double fast_live_rtf, double steady_live_rtf, double stable_live_rtf,
                                             double safe_live_rtf, std::optional<std::string> result_tier);

// The identity the status route reports (schema 2, the eight identity members, the shipped
// recording's digest), with its keys sorted.
nlohmann::json current_identity_json(const LiveCalibrationIdentity& identity);

}  // namespace serve::calibration
