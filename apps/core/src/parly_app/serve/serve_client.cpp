// One request per call, on a network manager of its own created on the calling thread and bypassing
// any proxy: the server is local. A scheduled task aborts the request when its time-out passes.
#include "parly_app/serve/serve_client.h"

#include <memory>

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>

#include "common/api_key.h"
#include "common/utf8.h"

namespace parly::app {
namespace {

using common::Error;
using common::ErrorKind;

// The fixed settings of one request. The finish handler keeps its own copy, so callers may pass a
// temporary; when the braces leave out the last member, as in the calibration calls, an empty body
// is not an error in itself.
struct RequestSpec {
  QUrl url;
  QByteArray verb;
  std::chrono::milliseconds timeout;
  bool emptyBodyIsError = false;
};

// Runs one request and hands the body (or the failure) to `done`.
void perform(const RequestSpec& spec, const std::optional<std::string>& apiKey, platform::IScheduler& scheduler,
             std::function<void(std::expected<QByteArray, Error>)> done) {
  QNetworkRequest request(spec.url);
  if (apiKey && !apiKey->empty()) {
    request.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(*apiKey));
  }
  // The manager has no parent, so the finish handler has to release it. The reply is the manager's
  // child and goes with it.
  auto* manager = new QNetworkAccessManager();
  manager->setProxy(QNetworkProxy::NoProxy);
  QNetworkReply* reply =
      spec.verb == "GET" ? manager->get(request) : manager->sendCustomRequest(request, spec.verb, QByteArray());
  // Shared by the timer task and the finish handler. An aborted reply ends with an ordinary
  // network error, and only this flag tells a time-out from other transport failures.
  auto timedOut = std::make_shared<bool>(false);
  // Becomes null when the reply is destroyed, so a timer task that runs late finds nothing to
  // abort.
  QPointer<QNetworkReply> guard(reply);
  const platform::TimerId timer = scheduler.schedule(spec.timeout, [guard, timedOut] {
    if (!guard || guard->isFinished()) return;
    *timedOut = true;
    // The flag is set first because abort() makes the reply emit finished, and the handler below
    // may read the flag before abort() returns.
    guard->abort();
  });
  // The manager is the context object, so the connection ends with it. The scheduler is held by
  // reference and must outlive the request; `spec` and `done` are owned by the handler.
  QObject::connect(reply, &QNetworkReply::finished, manager,
                   [reply, manager, timer, timedOut, &scheduler, spec, done = std::move(done)] {
                     scheduler.cancel(timer);
                     // Deletion waits for the event loop, because the reply is still emitting its
                     // signal and is read further down.
                     manager->deleteLater();
                     // Tested before the status, since a reply aborted halfway through its body
                     // may already carry a 200.
                     if (*timedOut) {
                       done(std::unexpected(Error("request timed out", ErrorKind::timed_out)));
                       return;
                     }
                     // The status is read before the network error because Qt also reports 4xx and
                     // 5xx replies as errors. With the order reversed, a 409 would arrive as plain
                     // text without its code. A refused connection has no status and falls through
                     // to the error test.
                     const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                     if (status.isValid()) {
                       const std::int64_t code = status.toLongLong();
                       if (code < 200 || code > 299) {
                         done(std::unexpected(ServeClientError::httpStatus(code)));
                         return;
                       }
                     }
                     // Reached without a status, or after a 2xx head when the transfer broke off
                     // later; a partial body is therefore never handed on.
                     if (reply->error() != QNetworkReply::NoError) {
                       done(std::unexpected(Error(reply->errorString().toStdString())));
                       return;
                     }
                     QByteArray body = reply->readAll();
                     if (spec.emptyBodyIsError && body.isEmpty()) {
                       done(std::unexpected(ServeClientError::emptyResponse()));
                       return;
                     }
                     done(std::move(body));
                   });
}

// Joins transport and decoding into one result: a failed request passes its error on unchanged,
// and a decoding failure reaches the same completion through the value `T::decode` returns.
template <typename T>
void performDecoded(const RequestSpec& spec, const std::optional<std::string>& apiKey, platform::IScheduler& scheduler,
                    ServeCompletion<T> completion) {
  perform(spec, apiKey, scheduler, [completion = std::move(completion)](std::expected<QByteArray, Error> body) {
    if (!body) {
      completion(std::unexpected(std::move(body.error())));
      return;
    }
    // The view borrows the bytes of `body`, which lives until this lambda returns; decoding is
    // finished before the completion is entered.
    completion(T::decode(std::string_view(body->constData(), static_cast<std::size_t>(body->size()))));
  });
}

}  // namespace

// The code is stored as a number beside the message, which is what `httpStatusCode` reads. The
// `rejected` kind keeps these errors apart from the `timed_out` kind that `isTimeout` looks for.
Error ServeClientError::httpStatus(std::int64_t code) {
  return Error("http status " + std::to_string(code), ErrorKind::rejected).with_peer_status(code);
}

Error ServeClientError::emptyResponse() {
  return Error("empty response");
}

std::optional<std::int64_t> ServeClientError::httpStatusCode(const Error& error) {
  return error.peer_status();
}

// The status URL is derived from the member `baseURL_`, not from the moved-from parameter, so
// `baseURL_` must stay declared before `statusURL_`.
ServeClient::ServeClient(QUrl baseURL, std::optional<std::string> apiKey, platform::IScheduler& scheduler)
    : baseURL_(std::move(baseURL)),
      statusURL_(endpoint(baseURL_, "status")),
      apiKey_(std::move(apiKey)),
      scheduler_(&scheduler) {}

// The request holds no pointer to this client, so the client may be destroyed while the reply is
// pending; only the scheduler has to remain.
void ServeClient::fetchStatus(ServeCompletion<ServeStatus> completion) const {
  performDecoded<ServeStatus>({statusURL_, "GET", kPolledStatusTimeout, true}, apiKey_, *scheduler_,
                              std::move(completion));
}

void ServeClient::fetchStatusAsync(ServeCompletion<ServeStatus> completion) const {
  // With `false`, an empty body goes to the decoder instead of failing with `emptyResponse`.
  performDecoded<ServeStatus>({statusURL_, "GET", kStatusTimeout, false}, apiKey_, *scheduler_, std::move(completion));
}

void ServeClient::startLiveCalibration(ServeCompletion<StartCalibrationResponse> completion) const {
  performDecoded<StartCalibrationResponse>({endpoint(baseURL_, "calibrate/live"), "POST", kCalibrationStartTimeout},
                                           apiKey_, *scheduler_, std::move(completion));
}

void ServeClient::fetchLiveCalibrationStatus(ServeCompletion<ServeCalibrationStatus> completion) const {
  performDecoded<ServeCalibrationStatus>(
      {endpoint(baseURL_, "calibrate/live/status"), "GET", kCalibrationStatusTimeout}, apiKey_, *scheduler_,
      std::move(completion));
}

bool ServeClient::isTimeout(const Error& error) {
  return error.kind() == ErrorKind::timed_out;
}

// For the name "status", a base path of "" or "/" gives /v1/status, "/v1/" gives /v1/status,
// "/api" gives /api/v1/status, and "/api/v1/status" stays as it is.
QUrl ServeClient::endpoint(const QUrl& base, std::string_view name) {
  const QString n = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  auto appended = [&] {
    QString path = base.path();
    if (!path.endsWith('/')) path += '/';
    return QUrl(base.toString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment) + path + "v1/" + n);
  };
  // An invalid base is joined as text instead; that route adds v1/ without looking for one already
  // there.
  if (!base.isValid()) return appended();
  QString p = base.path();
  while (p.startsWith('/')) p.remove(0, 1);
  while (p.endsWith('/')) p.chop(1);
  QString path;
  if (p.isEmpty()) {
    path = "/v1/" + n;
  } else if (p == "v1" || p.endsWith("/v1")) {
    // The slash in the test matters: "/api/v1" keeps its ending, while "/apiv1" is an ordinary
    // path and becomes /apiv1/v1/status.
    path = "/" + p + "/" + n;
  } else if (p == "v1/" + n || p.endsWith("/v1/" + n)) {
    path = "/" + p;
  } else {
    path = "/" + p + "/v1/" + n;
  }
  QUrl url = base;
  url.setPath(path);
  // A null string removes the query together with its question mark; an empty but non-null string
  // would leave the mark in the URL.
  url.setQuery(QString());
  url.setFragment(QString());
  if (!url.isValid()) return appended();
  return url;
}

std::expected<std::optional<std::string>, common::Error> normalizedServeApiKey(
    const std::optional<std::string>& apiKey) {
  // The result has two layers: the outer one says whether the setting was accepted, the inner one
  // whether there is a key. An absent key is a success and must not be confused with a refusal.
  auto key = common::ApiKey::from_optional_setting(apiKey);
  if (!key) return std::unexpected(key.error().context("the API key setting cannot be used"));
  if (!*key) return std::optional<std::string>();
  return std::optional<std::string>((*key)->text());
}

ServeClient serveClientFromSettings(std::string_view serveURL, const std::optional<std::string>& apiKey,
                                    platform::IScheduler& scheduler) {
  // Strict parsing refuses text that Qt's tolerant mode would silently repair, and such text then
  // leads to the default base.
  QUrl base(QString::fromUtf8(serveURL.data(), static_cast<qsizetype>(serveURL.size())), QUrl::StrictMode);
  if (serveURL.empty() || !base.isValid()) {
    base = QUrl(QString::fromUtf8(kDefaultServeURL.data(), static_cast<qsizetype>(kDefaultServeURL.size())));
  }
  // The key by the rule the supervised server is started with, so the two agree; a refused key
  // sends none (the supervisor reports the refusal).
  auto key = normalizedServeApiKey(apiKey);
  return ServeClient(std::move(base), key ? std::move(*key) : std::nullopt, scheduler);
}

ServeClient serveClientFromSettings(const ParlyAppConfig& config, platform::IScheduler& scheduler) {
  return serveClientFromSettings(config.serveURL, config.serveAPIKey, scheduler);
}

}  // namespace parly::app
