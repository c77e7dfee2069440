// A scripted speech backend and a small harness that runs the decode worker on its own I/O
// context with an engine thread, collects what it sends and the metric lines it prints, and
// stops it once the queued work is done.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "serve/engine_thread.h"
#include "serve/session/realtime_session.h"
#include "serve/session/session.h"
#include "serve/session/worker.h"

namespace worker_test {

namespace asio = boost::asio;
using nlohmann::json;
using namespace serve::session;

// One verb the worker called on the backend.
struct BackendCall {
  enum class Verb { append, partial, final, recording };
  Verb verb = Verb::append;
  std::size_t samples = 0;  // appended or transcribed
  std::size_t max_new_tokens = 0;
  std::optional<std::size_t> window;
  serve::StreamId stream = 0;
};

// Answers decodes from a script: each entry is a text, "" for no text, "!fail" for a failed call
// and "!throw" for an exception (which poisons the backend mutex). Appends take no entry.
class ScriptedBackend final : public serve::RealtimeBackend {
 public:
  struct Shared {
    std::mutex mutex;
    std::deque<std::string> script;
    std::vector<BackendCall> calls;
    int resets = 0;
    std::optional<std::size_t> prefix_len = 4;
    std::optional<json> debug;
    std::function<void()> during_call;  // runs inside each call, on the engine thread
    bool ends_between_words = false;    // every decode ends on the model's pad
  };

  explicit ScriptedBackend(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::string_view name() const override { return "scripted"; }
  std::size_t left_pad_tokens() const override { return 2; }
  std::size_t right_pad_tokens() const override { return 1; }
  std::optional<std::size_t> prompt_prefix_len() const override { return shared_->prefix_len; }
  std::optional<json> debug_stats(serve::StreamId) const override { return shared_->debug; }
  std::optional<std::uint32_t> transcription_delay_ms() const override { return 480; }
  bool last_decode_ended_between_words(serve::StreamId) const override { return shared_->ends_between_words; }
  void reset_stream(serve::StreamId) override {
    std::lock_guard lock(shared_->mutex);
    ++shared_->resets;
  }
  std::expected<void, serve::Error> append_audio(serve::StreamId stream, std::span<const std::int16_t> pcm) override {
    if (shared_->during_call) shared_->during_call();
    std::lock_guard lock(shared_->mutex);
    shared_->calls.push_back(BackendCall{BackendCall::Verb::append, pcm.size(), 0, std::nullopt, stream});
    return {};
  }
  serve::TranscribeResult decode_partial(serve::StreamId stream, std::size_t budget,
                                         std::optional<std::size_t> window) override {
    return decode(BackendCall{BackendCall::Verb::partial, 0, budget, window, stream});
  }
  serve::TranscribeResult decode_final(serve::StreamId stream, std::size_t budget,
                                       std::optional<std::size_t> window) override {
    return decode(BackendCall{BackendCall::Verb::final, 0, budget, window, stream});
  }
  serve::TranscribeResult transcribe_recording(serve::StreamId stream, std::span<const std::int16_t> pcm,
                                               std::size_t budget, const serve::CancelFlag* = nullptr) override {
    return decode(BackendCall{BackendCall::Verb::recording, pcm.size(), budget, std::nullopt, stream});
  }

 private:
  serve::TranscribeResult decode(BackendCall call) {
    if (shared_->during_call) shared_->during_call();
    std::string next;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->calls.push_back(call);
      if (!shared_->script.empty()) {
        next = shared_->script.front();
        shared_->script.pop_front();
      }
    }
    if (next == "!fail") return std::unexpected(serve::Error("decode failed", "tensor shape"));
    if (next == "!throw") throw std::runtime_error("boom");
    if (next.empty()) return std::optional<std::string>();
    return std::optional<std::string>(next);
  }

  std::shared_ptr<Shared> shared_;
};

// A clock the test moves by hand (read from the engine thread too).
struct ManualClock {
  std::atomic<std::int64_t> ms{1'000'000};
  Instant at(std::int64_t t) const { return Instant(std::chrono::milliseconds(t)); }
  Instant now() const { return at(ms.load()); }
};

struct Sent {
  RealtimeOutboundEvent::Kind kind;
  json value;
};

class WorkerHarness {
 public:
  WorkerHarness() : WorkerHarness(nullptr) {}
  // Over the given backend, or the scripted one when none is given.
  explicit WorkerHarness(std::unique_ptr<serve::RealtimeBackend> backend)
      : shared(std::make_shared<ScriptedBackend::Shared>()) {
    state.model = "model-4bit";
    if (!backend) backend = std::make_unique<ScriptedBackend>(shared);
    state.backend_facts = serve::backend_facts(*backend);
    if (auto opened = backend->open_stream()) stream = *opened;
    state.backend = std::make_shared<serve::BackendMutex>(std::move(backend));
    state.engine = std::make_shared<serve::EngineThread>(state.backend);
    args.state = state;
    args.model_id = "model-4bit";
    args.outbound = std::make_shared<OutboundChannel>(io.get_executor());
    args.queue = std::make_shared<RealtimeDecodeQueue>(io.get_executor());
    args.pause_boundaries = std::make_shared<RealtimePauseBoundaryState>();
    args.live_delta_seen = std::make_shared<std::atomic<bool>>(false);
    args.held_tail = std::make_shared<HeldTailChannel>(io.get_executor());
    args.stop = std::make_shared<std::atomic<bool>>(false);
    // Made here so that the state outlives one run and a test can look at it.
    args.worker_state = std::make_shared<RealtimeDecodeWorkerState>();
    args.stream = stream;
  }
  ~WorkerHarness() { state.engine->stop(); }

  Instant now() const { return clock.now(); }

  // Runs the worker over the jobs, each queued once the worker took the one before (or all at
  // once with `together`), until the queue is drained and `linger` has passed (for held tails);
  // returns everything sent.
  std::vector<Sent> run(std::vector<RealtimeDecodeJob> jobs, std::chrono::milliseconds linger = {},
                        bool together = false) {
    if (args.queue->closed) args.queue = std::make_shared<RealtimeDecodeQueue>(io.get_executor());
    for (auto& job : jobs) {
      if (job.enqueued_at == Instant{}) job.enqueued_at = clock.now();
      if (job.commit_received_at == Instant{}) job.commit_received_at = clock.now();
    }
    DecodeWorkerOptions options{.now = [this] { return clock.now(); },
                                .log_line = [this](const std::string& line) { lines.push_back(line); }};
    asio::co_spawn(io, realtime_decode_worker_loop(args, decode_worker_hooks(options)), asio::detached);
    asio::co_spawn(io, feed(std::move(jobs), linger, together), asio::detached);
    io.run();
    io.restart();
    std::vector<Sent> sent;
    while (auto item = args.outbound->try_receive()) {
      sent.push_back(Sent{item->kind, json::parse(item->text)});
    }
    return sent;
  }

  // The session's own ingest path in front of the worker: each client event is handled in turn
  // (commits queue real jobs), and the worker runs beside it with the real clock.
  // With `paced`, each event waits until the worker has taken every queued job (no coalescing).
  std::vector<Sent> run_session(const std::vector<json>& events, bool paced = false) {
    if (args.queue->closed) args.queue = std::make_shared<RealtimeDecodeQueue>(io.get_executor());
    asio::co_spawn(io,
                   realtime_decode_worker_loop(
                       args, decode_worker_hooks(
                                 {.now = {}, .log_line = [this](const std::string& line) { lines.push_back(line); }})),
                   asio::detached);
    asio::co_spawn(io, drive_session(events, paced), asio::detached);
    io.run();
    io.restart();
    std::vector<Sent> sent;
    while (auto item = args.outbound->try_receive()) sent.push_back(Sent{item->kind, json::parse(item->text)});
    return sent;
  }

  ManualClock clock;
  std::shared_ptr<ScriptedBackend::Shared> shared;
  serve::StreamId stream = 0;  // the worker's engine stream
  serve::AppState state;
  asio::io_context io;
  RealtimeDecodeWorkerArgs args;
  std::vector<std::string> lines;

 private:
  asio::awaitable<void> drive_session(std::vector<json> events, bool paced) {
    RealtimeSession session = RealtimeSession::from_environment();
    IngestContext context{.outbound = args.outbound,
                          .queue = args.queue,
                          .pause_boundaries = args.pause_boundaries,
                          .live_delta_seen = args.live_delta_seen,
                          .state = args.state,
                          .model_id = args.model_id};
    asio::steady_timer pace(io);
    for (const auto& event : events) {
      if (paced) co_await wait_drained(pace);
      auto handled = co_await handle_client_ingest_event(session, context, event.dump());
      if (!handled) (void)send_outbound_error(*args.outbound, handled.error().chain(), "test_session_error");
      // Messages arrive no faster than the engine thread takes a turn: each waits behind the
      // engine work already queued, as a client paced by a busy server's socket would.
      (void)co_await serve::engine_call<void>(args.state, [](serve::RealtimeBackend&) {});
    }
    asio::steady_timer timer(io);
    co_await wait_drained(timer);
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    args.queue->close();
  }

  asio::awaitable<void> wait_drained(asio::steady_timer& timer) {
    while (args.queue->size() != 0 || args.queue->pending_jobs.load() != 0) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<void> feed(std::vector<RealtimeDecodeJob> jobs, std::chrono::milliseconds linger, bool together) {
    asio::steady_timer timer(io);
    for (auto& job : jobs) {
      if (!together) co_await wait_drained(timer);
      (void)enqueue_decode_job(*args.queue, std::move(job));
    }
    co_await wait_drained(timer);
    timer.expires_after(linger + std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    args.queue->close();
  }
};

// A live partial job with decode asked for.
inline RealtimeDecodeJob partial_job(std::uint64_t commit, std::size_t samples = 1280) {
  RealtimeDecodeJob job;
  job.commit_index = commit;
  job.decode_requested = true;
  job.decode_audio.assign(samples, 1);
  job.safe_total_tokens = 20;
  job.audio_samples_total = commit * 1280;
  job.backend_name = "scripted";
  return job;
}

inline RealtimeDecodeJob final_job(std::uint64_t commit) {
  RealtimeDecodeJob job;
  job.commit_index = commit;
  job.final = true;
  job.safe_total_tokens = 20;
  job.audio_samples_total = commit * 1280;
  job.backend_name = "scripted";
  return job;
}

inline std::vector<json> of_type(const std::vector<Sent>& sent, std::string_view type) {
  std::vector<json> out;
  for (const auto& s : sent) {
    if (s.value.value("type", "") == type) out.push_back(s.value);
  }
  return out;
}

}  // namespace worker_test
