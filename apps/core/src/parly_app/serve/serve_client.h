// The application's HTTP client of the local server: its status, the start of a live calibration
// and the calibration's progress. Every request has its own time-out, enforced by the injected
// scheduler; a request that runs out of time fails with an error `isTimeout` recognises.
// Requests are made, and their completions run, on the scheduler's (main) thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QUrl>

#include "common/error.h"
#include "common/server_defaults.h"
#include "parly_app/serve/serve_status.h"
#include "parly_app/settings/app_config.h"
#include "parly_platform/clock.h"

namespace parly::app {

// The client's own failures besides transport errors and undecodable bodies.
struct ServeClientError {
  // "http status 409": a reply outside 200-299, carrying its code; its body is not read.
  static common::Error httpStatus(std::int64_t code);
  // "empty response": the polled status arrived without a body.
  static common::Error emptyResponse();
  // The code an `httpStatus` error carries, also when it is the underlying error of another one;
  // never read back from a message.
  static std::optional<std::int64_t> httpStatusCode(const common::Error& error);
};

template <typename T>
using ServeCompletion = std::function<void(std::expected<T, common::Error>)>;

// The two calibration calls, so the background optimisation can be tested with a fake.
class LiveCalibrationClient {
 public:
  virtual ~LiveCalibrationClient() = default;
  virtual void startLiveCalibration(ServeCompletion<StartCalibrationResponse> completion) const = 0;
  virtual void fetchLiveCalibrationStatus(ServeCompletion<ServeCalibrationStatus> completion) const = 0;
};

class ServeClient : public LiveCalibrationClient {
 public:
  static constexpr std::chrono::milliseconds kPolledStatusTimeout{1500};
  static constexpr std::chrono::milliseconds kStatusTimeout{5000};
  static constexpr std::chrono::milliseconds kCalibrationStartTimeout{45000};
  static constexpr std::chrono::milliseconds kCalibrationStatusTimeout{5000};

  // `apiKey` is sent exactly as given; absent or empty sends no Authorization header.
  ServeClient(QUrl baseURL, std::optional<std::string> apiKey,
              platform::IScheduler& scheduler = platform::mainScheduler());

  const QUrl& baseURL() const { return baseURL_; }
  const QUrl& statusURL() const { return statusURL_; }
  const std::optional<std::string>& apiKey() const { return apiKey_; }

  // The polled status (1.5 s); a reply without a body fails with `emptyResponse`.
  void fetchStatus(ServeCompletion<ServeStatus> completion) const;
  // The awaited status read (5 s).
  void fetchStatusAsync(ServeCompletion<ServeStatus> completion) const;
  // POST calibrate/live with an empty body (45 s); 202 passes, 409 while one runs.
  void startLiveCalibration(ServeCompletion<StartCalibrationResponse> completion) const override;
  // GET calibrate/live/status (5 s).
  void fetchLiveCalibrationStatus(ServeCompletion<ServeCalibrationStatus> completion) const override;

  // True for a request time-out, also when it is the underlying error of another error.
  static bool isTimeout(const common::Error& error);
  // `<base>/v1/<name>`, keeping a base that already ends in /v1 or names the endpoint; the query
  // and fragment are dropped. Pure.
  static QUrl endpoint(const QUrl& base, std::string_view name);

 private:
  QUrl baseURL_;
  QUrl statusURL_;
  std::optional<std::string> apiKey_;
  platform::IScheduler* scheduler_;
};

// The default base of the settings' serve URL.
inline constexpr std::string_view kDefaultServeURL = common::kDefaultServerBaseUrl;

// The one way every part of the application builds a client from the settings: the serve URL, or
// the default when it does not parse, and the key trimmed of blanks and line breaks as the server
// receives it from the supervisor (an empty key is none).
ServeClient serveClientFromSettings(std::string_view serveURL, const std::optional<std::string>& apiKey,
                                    platform::IScheduler& scheduler = platform::mainScheduler());
ServeClient serveClientFromSettings(const ParlyAppConfig& config,
                                    platform::IScheduler& scheduler = platform::mainScheduler());

// The key setting by the rule every program reads a key with (common/api_key.h): trimmed of white
// space at both ends; unset or empty is no key; blank or non-ASCII text is refused with a message
// that does not hold the key.
std::expected<std::optional<std::string>, common::Error> normalizedServeApiKey(
    const std::optional<std::string>& apiKey);

}  // namespace parly::app
