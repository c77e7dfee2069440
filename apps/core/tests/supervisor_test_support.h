// Fakes for the supervisor tests: a fake parly-serve script in a temporary bundle folder that
// records its arguments and environment and behaves as its mode file says, the model commands,
// the download worker run by hand, the prewarm and the calibration client.
#pragma once

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/time_scale.h"
#include "parly_app/supervisor/supervisor.h"
#include "parly_platform/clock.h"

namespace supervisor_testing {

namespace fs = std::filesystem;

// Turns the event loop for `span` of real time.
inline void turnEventLoop(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
}

// Turns the event loop until `done` holds; for real child processes only. The bound (`limit` for
// the plain build, longer under a sanitizer) only keeps a broken test from hanging.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto until = std::chrono::steady_clock::now() + parly::common::scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Modes: "run" (ends on SIGTERM), "ignore" (ignores SIGTERM), "exitN" (exits at once with N). The
// signal handling is in place before anything is recorded or printed, so a test that has seen the
// output knows how the child will answer SIGTERM.
inline void writeFakeServe(const fs::path& bundle, const fs::path& records) {
  fs::create_directories(records);
  const fs::path script = bundle / "parly-serve";
  std::ofstream out(script);
  out << "#!/bin/sh\n"
         "d='"
      << records.string()
      << "'\n"
         "mode=$(cat \"$d/mode\" 2>/dev/null || echo run)\n"
         "case \"$mode\" in\n"
         "  exit*) ;;\n"
         "  ignore) trap '' TERM ;;\n"
         "  *) trap 'exit 0' TERM ;;\n"
         "esac\n"
         "n=$(ls \"$d\" | grep -c '^args')\n"
         "printf '%s\\n' \"$@\" > \"$d/args.$n\"\n"
         "env > \"$d/env.$n\"\n"
         "echo \"fake stdout $n\"\n"
         "echo \"fake stderr $n\" >&2\n"
         "case \"$mode\" in\n"
         "  exit*) exit \"${mode#exit}\" ;;\n"
         "  *) while :; do sleep 0.05; done ;;\n"
         "esac\n";
  out.close();
  fs::permissions(script, fs::perms::owner_all);
}

inline int spawnCount(const fs::path& records) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(records)) {
    if (entry.path().filename().string().starts_with("args.")) ++n;
  }
  return n;
}

inline void setMode(const fs::path& records, const std::string& mode) {
  std::ofstream(records / "mode") << mode;
}

// Runs every task at the next turn of the event loop, whatever its delay.
class ZeroDelayScheduler final : public parly::platform::IScheduler {
 public:
  parly::platform::TimerId schedule(std::chrono::milliseconds, std::function<void()> task) override {
    const auto id = ++last_;
    QTimer::singleShot(0, [this, id, task = std::move(task)] {
      if (!cancelled_.contains(id)) task();
    });
    return id;
  }
  void cancel(parly::platform::TimerId id) override { cancelled_.insert(id); }

 private:
  parly::platform::TimerId last_ = 0;
  std::set<parly::platform::TimerId> cancelled_;
};

// The download worker run by hand on the main thread.
class ManualDownloadQueue final : public parly::app::ManagedModelDownloadQueue {
 public:
  void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  void toMain(std::function<void()> work) override { work(); }
  void toMainAndWait(std::function<void()> work) override { work(); }
  void runAll() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
  std::deque<std::function<void()>> tasks;
};

class FakeModelCommands final : public parly::app::ModelCommanding {
 public:
  using Error = parly::common::Error;
  std::expected<parly::app::ModelCacheInventory, Error> loadInventory() const override { return inventory; }
  std::expected<parly::app::ManagedModelDownloadPlan, Error> planModelTiers(parly::app::ModelQualityPreference setting,
                                                                            bool recording) const override {
    plans.push_back(std::string(parly::app::rawValue(setting)) + (recording ? "+recording" : ""));
    return plan;
  }
  std::expected<parly::app::ModelTierUIPolicy, Error> loadModelTierUIPolicy() const override {
    return parly::app::ModelTierUIPolicy{};
  }
  std::expected<void, Error> downloadModel(parly::app::ModelTierID tier) const override {
    downloads.push_back(tier);
    if (downloadSucceeds) return {};
    return std::unexpected(Error("download failed"));
  }
  std::expected<void, Error> activateModel(const std::string& name) const override {
    activations.push_back(name);
    if (failingActivations.contains(name)) return std::unexpected(Error("set failed"));
    return {};
  }

  std::expected<parly::app::ModelCacheInventory, Error> inventory = parly::app::ModelCacheInventory{};
  std::expected<parly::app::ManagedModelDownloadPlan, Error> plan = parly::app::ManagedModelDownloadPlan{};
  bool downloadSucceeds = true;
  std::set<std::string> failingActivations;
  mutable std::vector<std::string> plans;
  mutable std::vector<parly::app::ModelTierID> downloads;
  mutable std::vector<std::string> activations;
};

struct FakePrewarm {
  int starts = 0;
  int cancels = 0;
  std::function<void()> completion;
  parly::app::SupervisorPrewarm port() {
    return {[this](const QUrl&, const std::optional<std::string>&, std::function<void()> done) {
              ++starts;
              completion = std::move(done);
            },
            [this] { ++cancels; }};
  }
};

// Replies from scripts; completions run at once.
class FakeCalibrationClient final : public parly::app::LiveCalibrationClient {
 public:
  using Error = parly::common::Error;
  void startLiveCalibration(
      parly::app::ServeCompletion<parly::app::StartCalibrationResponse> completion) const override {
    ++startCalls;
    auto next = starts.empty()
                    ? std::expected<parly::app::StartCalibrationResponse, Error>(std::unexpected(Error("no script")))
                    : starts.front();
    if (!starts.empty()) starts.pop_front();
    completion(next);
  }
  void fetchLiveCalibrationStatus(
      parly::app::ServeCompletion<parly::app::ServeCalibrationStatus> completion) const override {
    ++statusCalls;
    auto next = statuses.empty() ? fallbackStatus : statuses.front();
    if (!statuses.empty()) statuses.pop_front();
    completion(next);
  }

  mutable std::deque<std::expected<parly::app::StartCalibrationResponse, Error>> starts;
  mutable std::deque<std::expected<parly::app::ServeCalibrationStatus, Error>> statuses;
  std::expected<parly::app::ServeCalibrationStatus, Error> fallbackStatus =
      parly::app::ServeCalibrationStatus{std::string("running"), std::nullopt, std::nullopt};
  mutable int startCalls = 0;
  mutable int statusCalls = 0;
};

inline parly::common::Error timeoutError() {
  return parly::common::Error("request timed out", parly::common::ErrorKind::timed_out);
}

}  // namespace supervisor_testing
