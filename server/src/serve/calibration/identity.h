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

#include "serve/artifacts.h"

namespace serve::calibration {

inline constexpr std::string_view kEngineBuildId = "voxparly-calibration.2026.7";
inline constexpr std::uint32_t kCalibrationSchema = 2;

// SHA-256 of the calibration recording the application ships. No recording is shipped in this
// tree yet: the value stays all zeros, which no real file hashes to, until one is.
inline constexpr std::string_view kReferenceFixtureSha256 =
    "0000000000000000000000000000000000000000000000000000000000000000";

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

// The identity the status route reports (schema 2, the eight identity members, the shipped
// recording's digest), with its keys sorted.
nlohmann::json current_identity_json(const LiveCalibrationIdentity& identity);

}  // namespace serve::calibration
