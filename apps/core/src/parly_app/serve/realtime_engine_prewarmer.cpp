// The prewarm attempt: connect, session.update, then six rounds of append, commit and the wait for
// the server's answer, then a close with 1001. Any failure, time-out or cancellation closes the
// socket with 1001 and ends the attempt; nothing is reported but the end itself.
#include "parly_app/serve/realtime_engine_prewarmer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrlQuery>
#include <QWebSocket>

#include "common/server_defaults.h"
namespace parly::app {

// One attempt over one socket, driven by socket signals and scheduler timers. It keeps itself
// alive through `self_` from `start` to `finish`, so it must be owned by a shared_ptr before
// `start` is called. Each ending goes through `closeSocket` and then `finish`, which reports once.
class RealtimeEnginePrewarmTask : public std::enable_shared_from_this<RealtimeEnginePrewarmTask> {
 public:
  RealtimeEnginePrewarmTask(QUrl baseURL, std::optional<std::string> apiKey, platform::IScheduler& scheduler,
                            std::uint64_t id)
      : baseURL_(std::move(baseURL)), apiKey_(std::move(apiKey)), scheduler_(&scheduler), id_(id) {}

  std::uint64_t id() const { return id_; }

  // `onFinish` learns whether the whole session ran.
  void start(std::function<void(bool completed)> onFinish) {
    onFinish_ = std::move(onFinish);
    self_ = shared_from_this();  // lives until it has finished, also when dropped by the prewarmer
    socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest);
    QNetworkRequest request(RealtimeEnginePrewarmer::websocketURL(baseURL_));
    // An empty key is treated like an absent one: no Authorization header is sent.
    if (apiKey_ && !apiKey_->empty()) {
      request.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(*apiKey_));
    }
    // The handlers hold only a weak reference, so the socket's connections never prolong the
    // attempt's life.
    std::weak_ptr<RealtimeEnginePrewarmTask> weak = self_;
    QObject::connect(socket_, &QWebSocket::connected, socket_, [weak] {
      if (auto t = weak.lock()) t->onConnected();
    });
    QObject::connect(socket_, &QWebSocket::textMessageReceived, socket_, [weak](const QString& text) {
      if (auto t = weak.lock()) t->onMessage(&text);
    });
    QObject::connect(socket_, &QWebSocket::binaryMessageReceived, socket_, [weak](const QByteArray&) {
      if (auto t = weak.lock()) t->onMessage(nullptr);
    });
    QObject::connect(socket_, &QWebSocket::disconnected, socket_, [weak] {
      if (auto t = weak.lock()) t->fail();
    });
    QObject::connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket_,
                     [weak](QAbstractSocket::SocketError) {
                       if (auto t = weak.lock()) t->fail();
                     });
    // Armed before the socket opens, so a connection that never answers still ends in `fail`.
    // `onConnected` cancels it.
    armTimer(RealtimeEnginePrewarmer::kConnectTimeout);
    socket_->open(request);
  }

  // Ends the attempt at the next turn of the event loop; the socket closes with 1001 now.
  void cancel() {
    if (finished_) return;
    closeSocket();
    std::weak_ptr<RealtimeEnginePrewarmTask> weak = weak_from_this();
    // The finish is put off so that `onFinish` never runs inside the caller's `cancel`. `self_`
    // keeps the attempt alive until then, even though the prewarmer drops its own reference at
    // once. A second cancel is harmless, because `finish` acts only once.
    scheduler_->schedule(std::chrono::milliseconds(0), [weak] {
      if (auto t = weak.lock()) t->finish(false);
    });
  }

 private:
  void onConnected() {
    if (finished_ || !socket_) return;
    cancelTimer();
    // A false from `send` means the attempt has already failed and closed its socket, so callers
    // must return without touching the state further.
    if (!send(QStringLiteral(R"({"type":"session.update"})"))) return;
    sendNextPiece();
  }

  void sendNextPiece() {
    // The last piece takes whatever is left: with a total of 10 and a piece size of 4, the rounds
    // would send 4, 4 and 2.
    const int piece =
        std::min(RealtimeEnginePrewarmer::kTotalSamples - samplesSent_, RealtimeEnginePrewarmer::kPieceSamples);
    samplesSent_ += piece;
    // Two zero bytes for each sample, sent as base64 inside the JSON text.
    const QByteArray silence(piece * 2, '\0');
    const QString append = QStringLiteral(R"({"type":"input_audio_buffer.append","audio":")") +
                           QString::fromLatin1(silence.toBase64()) + QStringLiteral(R"("})");
    if (!send(append)) return;
    const bool finalCommit = samplesSent_ >= RealtimeEnginePrewarmer::kTotalSamples;
    const QString commit = QStringLiteral(R"({"type":"input_audio_buffer.commit","final":)") +
                           (finalCommit ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral("}");
    if (!send(commit)) return;
    responseDone_ = false;
    // Only the final commit also waits for "transcription.done"; in earlier rounds this starts out
    // true and "response.done" alone ends the wait. The flags are reset for each round, so an
    // earlier answer cannot satisfy a later one.
    finalDone_ = !finalCommit;
    waiting_ = true;
    armTimer(RealtimeEnginePrewarmer::kReceiveTimeout);
  }

  // `text` is null for a binary message, which is skipped.
  void onMessage(const QString* text) {
    // Messages that arrive before the first commit, or after the socket was given up, neither
    // count as answers nor restart the timer.
    if (finished_ || !waiting_) return;
    armTimer(RealtimeEnginePrewarmer::kReceiveTimeout);  // the limit is per awaited message
    if (!text) return;
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
    if (!doc.isObject()) return;
    const QJsonValue type = doc.object().value("type");
    if (!type.isString()) return;
    if (type.toString() == "response.done") responseDone_ = true;
    if (type.toString() == "transcription.done") finalDone_ = true;
    // In the final round the two events may come in either order; the round ends at the second.
    if (!responseDone_ || !finalDone_) return;
    waiting_ = false;
    cancelTimer();
    if (samplesSent_ >= RealtimeEnginePrewarmer::kTotalSamples) {
      closeSocket();
      finish(true);
      return;
    }
    sendNextPiece();
  }

  bool send(const QString& message) {
    // The null test covers a socket already given up by `closeSocket`; the state test covers one
    // that is no longer connected.
    if (!socket_ || socket_->state() != QAbstractSocket::ConnectedState) {
      fail();
      return false;
    }
    socket_->sendTextMessage(message);
    return true;
  }

  void fail() {
    if (finished_) return;
    closeSocket();
    finish(false);
  }

  void armTimer(std::chrono::milliseconds limit) {
    cancelTimer();
    std::weak_ptr<RealtimeEnginePrewarmTask> weak = weak_from_this();
    timer_ = scheduler_->schedule(limit, [weak] {
      if (auto t = weak.lock()) {
        // This timer has already fired, so its id is cleared first; otherwise `closeSocket`,
        // called from `fail`, would try to cancel it.
        t->timer_ = 0;
        t->fail();
      }
    });
  }

  void cancelTimer() {
    // An id of 0 stands for no timer, which lets this be called at any point. `armTimer` calls it
    // first, so at most one timer is pending.
    if (timer_ != 0) scheduler_->cancel(timer_);
    timer_ = 0;
  }

  // Sends the close frame with 1001 and lets the socket finish its closing handshake on its own;
  // the attempt no longer hears from it.
  void closeSocket() {
    cancelTimer();
    waiting_ = false;
    QWebSocket* socket = socket_;
    // Cleared before anything else happens to the socket, so a repeated call finds nothing to
    // close.
    socket_ = nullptr;
    if (!socket) return;
    // Must come before the close or abort below: otherwise the resulting `disconnected` signal
    // would reach `fail`. The deletion hook is connected afterwards so that it survives this.
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    if (socket->state() == QAbstractSocket::ConnectedState) {
      QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
      socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    } else {
      socket->abort();
      // Deleted later, not at once, because this can run inside one of the socket's own signal
      // handlers.
      socket->deleteLater();
    }
  }

  void finish(bool completed) {
    if (finished_) return;
    finished_ = true;
    // Moving `self_` into a local breaks the self-reference yet keeps the object alive until this
    // function returns, even if the callback drops the last other reference.
    auto keep = std::move(self_);
    auto onFinish = std::move(onFinish_);
    if (onFinish) onFinish(completed);
  }

  QUrl baseURL_;
  std::optional<std::string> apiKey_;
  platform::IScheduler* scheduler_;
  std::uint64_t id_;
  std::function<void(bool)> onFinish_;
  std::shared_ptr<RealtimeEnginePrewarmTask> self_;
  QWebSocket* socket_ = nullptr;
  platform::TimerId timer_ = 0;
  int samplesSent_ = 0;
  bool responseDone_ = false;
  bool finalDone_ = false;
  bool waiting_ = false;
  bool finished_ = false;
};

RealtimeEnginePrewarmer::RealtimeEnginePrewarmer(platform::IScheduler& scheduler) : scheduler_(&scheduler) {}

RealtimeEnginePrewarmer::~RealtimeEnginePrewarmer() {
  // The cancelled attempt outlives this object and finishes on a later turn, so its completion may
  // still run after the destruction.
  cancel();
}

void RealtimeEnginePrewarmer::start(const QUrl& baseURL, const std::optional<std::string>& apiKey,
                                    std::function<void()> completion) {
  if (activeTask_) {
    // The replaced attempt still calls its own completion, on a later turn of the event loop.
    activeTask_->cancel();
    activeTask_.reset();
  }
  auto task = std::make_shared<RealtimeEnginePrewarmTask>(baseURL, apiKey, *scheduler_, ++lastAttemptId_);
  activeTask_ = task;
  // `context_` dies with the prewarmer, which clears this pointer; the callbacks test it before
  // they touch `this`.
  const QPointer<QObject> alive = &context_;
  std::weak_ptr<RealtimeEnginePrewarmTask> weakTask = task;
  platform::IScheduler* scheduler = scheduler_;
  task->start([this, completion = std::move(completion), alive, weakTask, scheduler](bool completed) {
    if (alive) lastAttemptCompleted_ = completed;
    // Runs for success, failure and cancellation alike. It may destroy the prewarmer, which is why
    // the scheduler is used from the captured copy afterwards and not through `this`.
    if (completion) completion();
    // A newer attempt is never cleared by an older one finishing.
    scheduler->schedule(std::chrono::milliseconds(0), [this, alive, weakTask] {
      if (!alive) return;
      // Until this turn `activeAttemptId` still gives the finished attempt's id, unless it was
      // cancelled or replaced meanwhile.
      auto finished = weakTask.lock();
      if (finished && activeTask_ == finished) activeTask_.reset();
    });
  });
}

void RealtimeEnginePrewarmer::cancel() {
  if (!activeTask_) return;
  activeTask_->cancel();
  activeTask_.reset();
}

std::uint64_t RealtimeEnginePrewarmer::activeAttemptId() const {
  // 0 means that no attempt is held.
  return activeTask_ ? activeTask_->id() : 0;
}

QUrl RealtimeEnginePrewarmer::websocketURL(const QUrl& base) {
  QUrl url;
  if (base.isValid()) url = base;
  url.setScheme(base.scheme() == "https" ? "wss" : "ws");
  QString p = base.path();
  while (p.startsWith('/')) p.remove(0, 1);
  while (p.endsWith('/')) p.chop(1);
  // With its outer slashes stripped, a base path of "/v1/" gives "/v1/realtime"; an empty one
  // gives "/realtime".
  url.setPath(p.isEmpty() ? QStringLiteral("/realtime") : "/" + p + "/realtime");
  QUrlQuery query;
  query.addQueryItem("model", "voxtral-realtime");
  // Replaces any query the base carried.
  url.setQuery(query);
  // A base without a host cannot be connected to, so the default local server's address is used
  // instead of reporting an error.
  if (!url.isValid() || url.host().isEmpty()) {
    const QString host = QString::fromUtf8(common::kDefaultServerHost.data(), common::kDefaultServerHost.size());
    return QUrl(
        QStringLiteral("ws://%1:%2/v1/realtime?model=voxtral-realtime").arg(host).arg(common::kDefaultServerPort));
  }
  return url;
}

}  // namespace parly::app
