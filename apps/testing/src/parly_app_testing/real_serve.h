// The real parly-serve for the application's tests: a tiny model generated with a fixed seed (or an
// existing model folder, or the model cache's active model), the server started on a free loopback
// port with a private HOME (but for the cache's model) and runtime folder (and an API key when
// asked), its output in a log file, and SIGTERM then SIGKILL when the test is done.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpSocket>

#include "parly_app_testing/http_test_server.h"
#include "parly_testing/loopback_port.h"

namespace parly_app_testing {

class RealServe {
 public:
  // `folder` holds the model, the home, the runtime folder and the log.
  RealServe(const std::filesystem::path& serveProgram, const std::filesystem::path& makeTestModel,
            const std::filesystem::path& folder, std::optional<std::string> apiKey = std::nullopt)
      : log_(folder / "parly-serve.log"), port_(parly_testing::reserved_loopback_port()) {
    const auto model = folder / "model";
    QProcess make;
    make.start(QString::fromStdString(makeTestModel.string()), {QString::fromStdString(model.string()), "--seed", "7"});
    if (!make.waitForFinished(120000) || make.exitCode() != 0) {
      failure_ = "make-test-model failed: " + make.readAllStandardError().toStdString();
      return;
    }
    launch(serveProgram, model, folder, std::move(apiKey));
  }

  // On a model folder that already exists (the committed trained model, where real words must come
  // out), without an API key.
  struct ExistingModel {
    std::filesystem::path folder;
  };
  RealServe(const std::filesystem::path& serveProgram, ExistingModel model, const std::filesystem::path& folder)
      : log_(folder / "parly-serve.log"), port_(parly_testing::reserved_loopback_port()) {
    launch(serveProgram, model.folder, folder, std::nullopt);
  }

  // On the active model of the model cache in the test's own home (no model folder named), as the
  // application's supervisor starts it.
  struct CachedModel {};
  RealServe(const std::filesystem::path& serveProgram, CachedModel, const std::filesystem::path& folder)
      : log_(folder / "parly-serve.log"), port_(parly_testing::reserved_loopback_port()) {
    launch(serveProgram, std::nullopt, folder, std::nullopt);
  }

  ~RealServe() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(15000)) {
      process_.kill();
      process_.waitForFinished(-1);
    }
  }

  // Empty when the server is up.
  const std::string& failure() const { return failure_; }
  quint16 port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  // Without a model folder the server keeps the test's home and finds its model in the cache.
  void launch(const std::filesystem::path& serveProgram, const std::optional<std::filesystem::path>& model,
              const std::filesystem::path& folder, std::optional<std::string> apiKey) {
    const auto home = folder / "serve-home";
    const auto runtime = folder / "serve-run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PARLY_RUNTIME_DIR", QString::fromStdString(runtime.string()));
    if (model) {
      env.insert("HOME", QString::fromStdString(home.string()));
      env.insert("PARLY_MODEL_DIR", QString::fromStdString(model->string()));
    } else {
      env.remove("PARLY_MODEL_DIR");
    }
    if (apiKey) env.insert("PARLY_API_KEY", QString::fromStdString(*apiKey));
    process_.setProcessEnvironment(env);
    process_.setStandardInputFile(QProcess::nullDevice());
    process_.setStandardOutputFile(QString::fromStdString(log_.string()));
    process_.setStandardErrorFile(QString::fromStdString(log_.string()), QIODevice::Append);
    process_.start(QString::fromStdString(serveProgram.string()),
                   {"start", "--host", "127.0.0.1", "--port", QString::number(port_)});
    if (!process_.waitForStarted(30000)) {
      failure_ = "parly-serve did not start";
      return;
    }
    // The server binds its port once the model is loaded.
    const bool up = waitUntil(
        [&] {
          if (process_.state() == QProcess::NotRunning) return true;
          QTcpSocket probe;
          probe.connectToHost(QHostAddress::LocalHost, port_);
          return probe.waitForConnected(100);
        },
        std::chrono::seconds(120));
    if (!up || process_.state() == QProcess::NotRunning) failure_ = "parly-serve is not listening: " + log();
  }

  std::filesystem::path log_;
  quint16 port_;
  QProcess process_;
  std::string failure_;
};

}  // namespace parly_app_testing
