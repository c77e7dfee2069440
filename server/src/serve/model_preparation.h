// The model the server is still making ready after it began to listen: a release-layout folder
// converted into the cache in the background, then loaded. Shared by every copy of the server
// state; health and status show its phase and progress as a setup issue, uploads and realtime
// sessions are refused with that text meanwhile, and a failure stays as the issue until the
// server is restarted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace serve {

// The setup issue's first word while the conversion runs or has failed.
inline constexpr std::string_view kConvertingIssue = "model_conversion_running";
inline constexpr std::string_view kConversionFailedIssue = "model_conversion_failed";
// The realtime error code and the upload's error type of a model not ready yet.
inline constexpr std::string_view kModelNotReadyCode = "model_not_ready";

enum class PreparationPhase { checking, converting, installing, loading, failed, ready };

std::string_view to_string(PreparationPhase phase);

struct PreparationSnapshot {
  PreparationPhase phase = PreparationPhase::checking;
  std::filesystem::path source;  // the release folder
  std::string target;            // the cache folder name of the converted copy
  std::uint64_t bytes_done = 0;  // release bytes converted
  std::uint64_t bytes_total = 0;
  std::optional<std::string> error;  // the failure's text (phase failed)
};

// Whole percent of the bytes converted (0 while the total is unknown).
unsigned percent_done(const PreparationSnapshot& snapshot);

// The setup issue of a snapshot, e.g. "model_conversion_running: converting /m/release into the
// model cache as release-4bit: 1.20 GB of 8.86 GB (13%)"; nothing once the model is ready.
std::optional<std::string> preparation_issue(const PreparationSnapshot& snapshot);

// The snapshot as the "modelPreparation" member of health and status.
nlohmann::json preparation_json(const PreparationSnapshot& snapshot);

class ModelPreparation {
 public:
  explicit ModelPreparation(std::filesystem::path source);

  void set_target(std::string name);
  void set_phase(PreparationPhase phase);
  void set_progress(std::uint64_t done, std::uint64_t total);
  void fail(std::string error);
  void finish();

  PreparationSnapshot snapshot() const;
  // The issue now (see preparation_issue): none once ready.
  std::optional<std::string> issue() const;

 private:
  mutable std::mutex mutex_;
  PreparationSnapshot snapshot_;
};

}  // namespace serve
