// What the tests over the real engine share: MLX failures returned as status codes while a test
// runs (instead of ending the test program), the engine over a model folder, the sawtooth the
// streaming tests speak with, the small trained model's golden recording, and the real
// parly-serve program started on a model folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_backend/voxparly_backend.h"
#include "parly_mlx_testing/returning_mlx_errors.h"
#include "parly_testing/wav.h"
#include "serve/artifacts.h"
#include "serve/backend.h"

namespace engine_test {

// MLX failures come back as status codes instead of ending the test program, while it lives.
using parly_mlx_testing::ReturningMlxErrors;

// The engine over the model in `dir` with the default settings, as the server makes it; none (and
// a test failure) when it cannot be made.
inline std::unique_ptr<serve::VoxparlyBackend> backend_over(const std::filesystem::path& dir) {
  auto artifacts = serve::resolve_model_artifacts_for_paths(dir, std::nullopt);
  EXPECT_TRUE(artifacts.has_value());
  if (!artifacts) return nullptr;
  auto settings = serve::resolve_voxparly_settings(serve::BackendSettings{}, *artifacts);
  EXPECT_TRUE(settings.has_value());
  if (!settings) return nullptr;
  auto created = serve::VoxparlyBackend::create(std::move(*settings));
  EXPECT_TRUE(created.has_value()) << created.error().chain();
  if (!created) return nullptr;
  return std::move(*created);
}

// A sawtooth of `samples` 16-bit samples, rising `step` a sample from -`span` to `span`.
inline std::vector<std::int16_t> voice(std::size_t samples, std::size_t step, int span) {
  std::vector<std::int16_t> pcm(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    pcm[i] = static_cast<std::int16_t>(static_cast<int>((i * step) % static_cast<std::size_t>(2 * span)) - span);
  }
  return pcm;
}

// A whole file's bytes; empty when it cannot be read.
inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The samples of the recording the small trained model's golden transcript was made from.
inline std::vector<std::int16_t> golden_pcm() {
  return parly_testing::wav_samples(read_bytes(std::filesystem::path(PARLY_TRAINED_MODEL_DIR) / "check/golden.wav"));
}

// `parly-serve start --model-dir <dir> --port 0 --json` as a child, its standard output and error
// in `<work>/<name>.out` and `.err`; the port read from its announcement within a bound (0 when it
// exited or did not announce). Stopped with SIGTERM at the end of its scope, or by `stop`.
class ServeProgram {
 public:
  ServeProgram(const std::filesystem::path& model_dir, const std::filesystem::path& work,
               const std::string& name = "serve")
      : out_(work / (name + ".out")), err_(work / (name + ".err")) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      const std::string dir = model_dir.string();
      ::execl(PARLY_SERVE_BIN, PARLY_SERVE_BIN, "start", "--model-dir", dir.c_str(), "--port", "0", "--json",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      const std::string text = read_bytes(out_);
      if (const auto end = text.find("\n}\n"); end != std::string::npos) {
        port_ = nlohmann::json::parse(text.substr(0, end + 2))["port"].get<std::uint16_t>();
      } else if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  ~ServeProgram() { (void)stop(); }
  ServeProgram(const ServeProgram&) = delete;
  ServeProgram& operator=(const ServeProgram&) = delete;

  std::uint16_t port() const { return port_; }
  std::string output() const { return read_bytes(out_); }
  std::string errors() const { return read_bytes(err_); }
  // Sends SIGTERM and waits; the wait status (also of a program that had already exited).
  int stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return status_;
  }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  int status_ = 0;
  std::uint16_t port_ = 0;
};

}  // namespace engine_test
