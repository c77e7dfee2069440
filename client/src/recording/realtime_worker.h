// The realtime worker of one recording: a thread of its own with a private Asio runtime (two
// threads on one strand) and a blocking audio-bridge thread, holding the one WebSocket to the
// server from the start of the recording to its final transcript. The daemon starts it, talks to
// it through the audio channel, the writer-control sender and the shared progress, and ends it
// with a join (stop) or a shutdown (a start that failed later).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/thread_set.h"
#include "server_client/server_client.h"
#include "recording/chunk_channel.h"
#include "recording/realtime_events.h"
#include "recording/realtime_progress.h"
#include "recording/realtime_writer.h"

namespace parly::recording {

// Every thread of a worker's runtime carries this name (Linux keeps 15 characters).
inline constexpr const char* kRealtimeThreadName = "parly-realtime";
inline constexpr std::chrono::milliseconds kRealtimeJoinTimeout = common::scaled(std::chrono::milliseconds(750));

// What the ready channel carries: the writer-control sender, or the start's error: its outer text
// only, with its kind.
using RealtimeReady = std::expected<RealtimeWriterControlSender, Error>;
using RealtimeOutcome = std::expected<std::string, Error>;

namespace detail {
struct WorkerSignals {
  std::mutex mutex;
  std::condition_variable changed;
  bool shutdown = false;
  std::optional<RealtimeOutcome> reader;
};
}  // namespace detail

// The daemon's end of the one-use shutdown signal; firing it and dropping it are the same.
class RealtimeShutdownSender {
 public:
  explicit RealtimeShutdownSender(std::shared_ptr<detail::WorkerSignals> signals) : signals_(std::move(signals)) {}
  RealtimeShutdownSender(RealtimeShutdownSender&&) noexcept = default;
  RealtimeShutdownSender& operator=(RealtimeShutdownSender&& other) noexcept;
  ~RealtimeShutdownSender() { fire(); }
  void fire();

 private:
  std::shared_ptr<detail::WorkerSignals> signals_;
};

// The worker's end: the reader's outcome and the shutdown meet here.
using RealtimeShutdownReceiver = std::shared_ptr<detail::WorkerSignals>;

std::pair<RealtimeShutdownSender, RealtimeShutdownReceiver> make_realtime_shutdown_signal();

struct RealtimeWorkerContext {
  server_client::OpenAiRealtimeBackend backend;
  std::string mode;
  ChunkReceiver audio_rx;
  AudioBarriersHandle audio_barriers;
  ProgressHandle progress;
  DictationRules post_processor;
  std::promise<RealtimeReady> ready_tx;
  RealtimeShutdownReceiver shutdown_rx;
  std::chrono::milliseconds commit_interval{200};
  std::uint64_t recording_id = 0;
  bool live_metrics = false;
  WriterClock writer_clock{};  // empty: the steady clock (tests script commit moments with their own)
};

// The context's values that the spawner does not make itself.
struct RealtimeWorkerStart {
  server_client::OpenAiRealtimeBackend backend;
  std::string mode;
  ChunkReceiver audio_rx;
  AudioBarriersHandle audio_barriers;
  ProgressHandle progress;
  DictationRules post_processor;
  std::chrono::milliseconds commit_interval{200};
  std::uint64_t recording_id = 0;
  bool live_metrics = false;
  WriterClock writer_clock{};
};

// What the daemon keeps of a running worker. Dropping it fires the shutdown signal and hands the
// thread, still ending, to retired_realtime_workers().
class RealtimeWorkerHandle {
 public:
  RealtimeWorkerHandle(std::future<RealtimeOutcome> result_rx, std::thread join_handle,
                       std::shared_ptr<std::atomic<bool>> panicked, RealtimeShutdownSender shutdown_tx,
                       RealtimeWriterControlSender control_tx);
  RealtimeWorkerHandle(RealtimeWorkerHandle&&) noexcept = default;
  RealtimeWorkerHandle& operator=(RealtimeWorkerHandle&&) = delete;
  ~RealtimeWorkerHandle();

  std::future<RealtimeOutcome> result_rx;
  std::thread join_handle;
  std::shared_ptr<std::atomic<bool>> panicked;  // the thread ended abnormally
  std::optional<RealtimeShutdownSender> shutdown_tx;
  RealtimeWriterControlSender control_tx;
};

// Workers dropped before they ended (a stop that stopped waiting for a late final): each ends
// within the close handshake's bound once its shutdown fired; the daemon joins them when it ends.
parly::common::ThreadSet& retired_realtime_workers();

// Starts the worker and blocks until it is connected and has written session.update. Errors:
// "failed to spawn thread", "realtime worker exited before websocket was ready", or the worker's
// own start error ("failed connecting realtime websocket: ...", "failed sending realtime
// session update: ...").
std::expected<RealtimeWorkerHandle, Error> spawn_realtime_worker(RealtimeWorkerStart start);

// The worker thread's body: builds the runtime, runs the recording, tears everything down.
RealtimeOutcome run_realtime_worker(RealtimeWorkerContext context);

// What a stop gets from the worker: its final transcript, or, once the join's bound has passed,
// the live transcript of the progress standing in for the final.
struct RealtimeJoined {
  std::string transcript;
  bool final_missed_join = false;  // the transcript is the progress's, not the worker's final
};

// Stop: waits up to 750 ms for the final transcript; then tells the worker to stop and answers
// the best raw transcript of the progress (empty without one).
std::expected<RealtimeJoined, Error> join_realtime_worker(RealtimeWorkerHandle handle, SharedProgress& progress,
                                                          std::chrono::milliseconds timeout = kRealtimeJoinTimeout);

// A failed start: fires the shutdown and waits up to 750 ms for the worker to end.
std::expected<void, Error> shutdown_realtime_worker(RealtimeWorkerHandle handle,
                                                    std::chrono::milliseconds timeout = kRealtimeJoinTimeout);

}  // namespace parly::recording
