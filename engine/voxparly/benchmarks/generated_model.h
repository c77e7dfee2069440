// A model generated for one benchmark run into a fresh temporary folder, with its configuration
// summary; the folder goes when the program ends. A failure is kept as text, so each benchmark
// can skip with the reason instead of the program stopping.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "host/voxparly/config/model_config.h"
#include "tensor/voxparly/model.h"
#include "test_model.h"

namespace voxparly_bench {

// The runtime with one stream's decode state beside it, which the benchmarks hand to the pieces
// they time.
struct RuntimeWithState : voxparly::Model {
  using voxparly::Model::Model;
  voxparly::RuntimeDecodeState stream_state;
};

class GeneratedModel {
 public:
  // `description`, when given, announces the generation on standard error ("generating the
  // <description> model in <folder> ..."), for models that take long to write.
  GeneratedModel(std::string_view folder_prefix, const parly_tools::TestModelOptions& options,
                 const char* description = nullptr) {
    std::string pattern = std::filesystem::temp_directory_path() / (std::string(folder_prefix) + "XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
      error_ = "cannot create a temporary folder";
      return;
    }
    dir_ = pattern;
    if (description != nullptr) {
      std::fprintf(stderr, "generating the %s model in %s ...\n", description, dir_.c_str());
    }
    if (auto written = parly_tools::write_test_model(dir_, options); !written) {
      error_ = written.error().chain();
      return;
    }
    auto summary = voxparly::config::read_model_config_summary(dir_ / "config.json");
    if (!summary) {
      error_ = summary.error().message();
      return;
    }
    summary_ = *summary;
  }
  ~GeneratedModel() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  GeneratedModel(const GeneratedModel&) = delete;
  GeneratedModel& operator=(const GeneratedModel&) = delete;

  // A fresh runtime over the model; null when generating it failed.
  std::unique_ptr<RuntimeWithState> runtime() const {
    if (!summary_) return nullptr;
    return std::make_unique<RuntimeWithState>(dir_ / "consolidated.safetensors", dir_ / "config.json",
                                              dir_ / "tekken.json", summary_);
  }
  const std::string& error() const { return error_; }
  std::int32_t width() const { return summary_ && summary_->dim ? static_cast<std::int32_t>(*summary_->dim) : 0; }
  std::uint64_t layers() const { return summary_ && summary_->n_layers ? *summary_->n_layers : 0; }

 private:
  std::filesystem::path dir_;
  std::optional<voxparly::config::ModelConfigSummary> summary_;
  std::string error_;
};

}  // namespace voxparly_bench
