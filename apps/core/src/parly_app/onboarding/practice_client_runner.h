// The practice recording's client runs: the shipped `parly-cli` with the client environment the
// application always gives it and the practice configuration (no hook actions), under a time limit
// (terminate, then kill half a second later), with failures and time-outs written to the client
// log by label and status only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "parly_app/onboarding/first_recording_practice.h"

namespace parly::app {

class ConfigStore;

class PracticeClientRunner final : public IPracticeRunner {
 public:
  static constexpr int kNotStartedStatus = 127;

  PracticeClientRunner(ConfigStore& store, std::function<void(const std::string&)> log);
  // A run still going when the runner goes neither logs nor completes: its log and its caller may
  // be gone with it.
  ~PracticeClientRunner() override;
  void runParly(std::vector<std::string> args, double timeoutSeconds, std::string label,
                std::function<void(PracticeRunResult)> completion) override;

  // "12.0", "1.2": the time-out as the log shows it.
  static std::string formatTimeout(double seconds);

 private:
  void finishLater(std::function<void(PracticeRunResult)> completion, PracticeRunResult result);

  ConfigStore& store_;
  std::function<void(const std::string&)> log_;
  // The receiver of every completion, gone with the runner.
  QObject context_;
};

}  // namespace parly::app
