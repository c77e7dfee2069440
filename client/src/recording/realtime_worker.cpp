// The realtime worker's thread, runtime and lifecycle. The unnamed worker thread drives the
// connection steps and then waits for the first of the reader's outcome and the shutdown; the two
// runtime threads run the writer and the reader on one strand; the bridge blocks on the audio
// channel on a thread of its own. Teardown always runs in the same order: Close to the writer,
// wait for the writer, wait for the bridge, then drop the transport so every pending operation
// ends before the runtime goes.
#include "recording/realtime_worker.h"

#include <pthread.h>

#include <csignal>
#include <exception>
#include <system_error>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "recording/realtime_reader.h"
#include "recording/realtime_worker_socket.h"

namespace parly::recording {

namespace {

void name_this_thread() {
  ::pthread_setname_np(::pthread_self(), kRealtimeThreadName);
}

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs an awaitable on the strand and blocks this (non-runtime) thread for its result.
template <typename T>
T run_on_strand(Strand strand, net::awaitable<T> task) {
  return net::co_spawn(strand, std::move(task), net::use_future).get();
}

struct WriterEnd {
  std::expected<void, Error> result;
  std::optional<std::string> panic;
};

RealtimeOutcome run_realtime_worker_with_split_socket(RealtimeWorkerContext& context, Strand strand,
                                                      const std::shared_ptr<RealtimeSocket>& socket,
                                                      const std::shared_ptr<RealtimeWriterMailbox>& mailbox,
                                                      const RealtimeWriterControlSender& control) {
  std::shared_ptr<detail::WorkerSignals> signals = context.shutdown_rx;
  RealtimeCollect collect =
      collect_realtime_stream_until_final(strand, socket, control, context.progress, context.post_processor,
                                          context.recording_id, [signals](RealtimeOutcome outcome) {
                                            std::lock_guard lock(signals->mutex);
                                            if (!signals->reader) signals->reader = std::move(outcome);
                                            signals->changed.notify_all();
                                          });
  auto retire_reader = [&] {
    net::dispatch(strand, [reader = collect.reader, socket] {
      reader->abandon();
      socket->abort();
    });
  };

  std::optional<std::string> bridge_panic;
  std::thread bridge;
  try {
    bridge = std::thread([audio_rx = std::move(context.audio_rx), barriers = context.audio_barriers,
                          input = RealtimeWriterInputSender(mailbox), &bridge_panic]() mutable {
      name_this_thread();
      try {
        run_realtime_audio_bridge(std::move(audio_rx), *barriers, std::move(input));
      } catch (...) {
        bridge_panic = exception_text(std::current_exception());
      }
    });
  } catch (const std::system_error&) {
    mailbox->close();
    retire_reader();
    return std::unexpected(Error("failed to spawn thread"));
  }

  auto writer_done = std::make_shared<std::promise<WriterEnd>>();
  std::future<WriterEnd> writer_end = writer_done->get_future();
  net::co_spawn(strand,
                run_realtime_writer_task(RealtimeWriterTask{.socket = socket,
                                                            .commit_interval = context.commit_interval,
                                                            .mailbox = mailbox,
                                                            .progress = context.progress,
                                                            .final_commit_tx = std::move(collect.final_commit_tx),
                                                            .clock = context.writer_clock}),
                [writer_done](std::exception_ptr error, std::expected<void, Error> result) {
                  if (error) {
                    writer_done->set_value(WriterEnd{{}, exception_text(error)});
                  } else {
                    writer_done->set_value(WriterEnd{std::move(result), std::nullopt});
                  }
                });

  // The reader's outcome or the shutdown, whichever comes first (the reader when both are there).
  RealtimeOutcome outcome;
  bool reader_finished = false;
  bool reader_failed = false;
  {
    std::unique_lock lock(signals->mutex);
    signals->changed.wait(lock, [&] { return signals->shutdown || signals->reader.has_value(); });
    if (signals->reader) {
      outcome = std::move(*signals->reader);
      reader_finished = outcome.has_value();
      reader_failed = !reader_finished;
    } else {
      lock.unlock();
      net::dispatch(strand, [reader = collect.reader] { reader->abandon(); });
      outcome = best_raw_progress_transcript(*context.progress).value_or(std::string());
    }
  }

  control.send(RealtimeWriterControl{RealtimeWriterControl::Close{}});
  WriterEnd writer = writer_end.get();
  if (writer.panic) {
    outcome = std::unexpected(Error("realtime writer task panicked", *writer.panic));
  } else if (!writer.result && !reader_finished &&
             !(reader_failed && writer.result.error().kind() == parly::common::ErrorKind::closed)) {
    // Once the reader has the final transcript (the server's final, or the server's own close) a
    // later write that fails, such as the final commit to a server that already left, loses
    // nothing and does not fail the recording. A writer's own failed send is the cause of what
    // the reader saw and replaces its error; the close the worker asked for only after the reader
    // had failed comes later, and the reader's error stays the first one.
    outcome = std::unexpected(writer.result.error());
  }
  // The bridge ends once every audio sender is gone, or at its next chunk now that the writer is.
  bridge.join();
  if (bridge_panic) outcome = std::unexpected(Error("realtime audio bridge task panicked", *bridge_panic));
  retire_reader();
  return outcome;
}

RealtimeOutcome run_realtime_worker_async(RealtimeWorkerContext& context, Strand strand) {
  SharedProgress& progress = *context.progress;
  const bool metrics = context.live_metrics;
  auto now = [] { return std::chrono::steady_clock::now(); };

  Instant started = now();
  auto request = context.backend.realtime_ws_request();
  if (!request) {
    context.ready_tx = std::promise<RealtimeReady>();  // the spawner sees the worker end unready
    return std::unexpected(request.error());
  }
  if (metrics) progress_note_startup_duration_ms(progress, StartupStep::WsRequestBuild, now() - started);

  started = now();
  auto connected = run_on_strand(strand, connect_realtime_socket(strand, std::move(*request)));
  if (!connected) {
    const Error failure("failed connecting realtime websocket: " + connected.error().message(),
                        connected.error().kind());
    context.ready_tx.set_value(std::unexpected(failure));
    return std::unexpected(failure);
  }
  if (metrics) progress_note_startup_duration_ms(progress, StartupStep::WsConnect, now() - started);
  std::shared_ptr<RealtimeSocket> socket = std::move(*connected);

  started = now();
  const nlohmann::ordered_json update = context.backend.realtime_session_update_payload(context.mode);
  auto sent = run_on_strand(strand, send_realtime_json(*socket, update));
  if (!sent) {
    const std::string message = "failed sending realtime session update: " + sent.error().message();
    context.ready_tx.set_value(std::unexpected(Error(message)));
    net::dispatch(strand, [socket] { socket->abort(); });
    return std::unexpected(Error(message));
  }
  if (metrics) progress_note_startup_duration_ms(progress, StartupStep::WsSessionUpdate, now() - started);

  auto mailbox = std::make_shared<RealtimeWriterMailbox>();
  RealtimeWriterControlSender control(mailbox);
  if (metrics) progress_note_startup_elapsed_ms(progress, now());
  // From here the daemon may start the capture: session.update is already written.
  context.ready_tx.set_value(control);
  RealtimeOutcome outcome = run_realtime_worker_with_split_socket(context, strand, socket, mailbox, control);
  mailbox->close();
  return outcome;
}

}  // namespace

RealtimeShutdownSender& RealtimeShutdownSender::operator=(RealtimeShutdownSender&& other) noexcept {
  if (this != &other) {
    fire();
    signals_ = std::move(other.signals_);
  }
  return *this;
}

void RealtimeShutdownSender::fire() {
  if (!signals_) return;
  {
    std::lock_guard lock(signals_->mutex);
    signals_->shutdown = true;
  }
  signals_->changed.notify_all();
  signals_.reset();
}

std::pair<RealtimeShutdownSender, RealtimeShutdownReceiver> make_realtime_shutdown_signal() {
  auto signals = std::make_shared<detail::WorkerSignals>();
  return {RealtimeShutdownSender(signals), signals};
}

RealtimeWorkerHandle::RealtimeWorkerHandle(std::future<RealtimeOutcome> result_rx_in, std::thread join_handle_in,
                                           std::shared_ptr<std::atomic<bool>> panicked_in,
                                           RealtimeShutdownSender shutdown_tx_in,
                                           RealtimeWriterControlSender control_in)
    : result_rx(std::move(result_rx_in)),
      join_handle(std::move(join_handle_in)),
      panicked(std::move(panicked_in)),
      shutdown_tx(std::move(shutdown_tx_in)),
      control_tx(std::move(control_in)) {}

RealtimeWorkerHandle::~RealtimeWorkerHandle() {
  shutdown_tx.reset();
  if (!join_handle.joinable()) return;
  // The result is set (or its promise dropped) as the thread's last step.
  auto result = std::make_shared<std::future<RealtimeOutcome>>(std::move(result_rx));
  retired_realtime_workers().adopt(std::move(join_handle), [result] {
    return result->valid() && result->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
}

parly::common::ThreadSet& retired_realtime_workers() {
  static parly::common::ThreadSet workers;
  return workers;
}

RealtimeOutcome run_realtime_worker(RealtimeWorkerContext context) {
  net::io_context io(2);
  Strand strand = net::make_strand(io);
  auto work = net::make_work_guard(io);
  std::vector<std::thread> threads;
  auto stop_runtime = [&] {
    work.reset();
    for (auto& thread : threads) thread.join();
  };
  try {
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&io] {
        name_this_thread();
        io.run();
      });
    }
  } catch (const std::system_error&) {
    io.stop();
    stop_runtime();
    // Dropping the context unready tells the spawner the worker ended before it was ready.
    return std::unexpected(Error("failed to spawn thread"));
  }
  RealtimeOutcome outcome = run_realtime_worker_async(context, strand);
  stop_runtime();
  return outcome;
}

std::expected<RealtimeWorkerHandle, Error> spawn_realtime_worker(RealtimeWorkerStart start) {
  // A peer that went away must fail a write, never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::promise<RealtimeReady> ready_tx;
  std::future<RealtimeReady> ready_rx = ready_tx.get_future();
  std::promise<RealtimeOutcome> result_tx;
  std::future<RealtimeOutcome> result_rx = result_tx.get_future();
  auto [shutdown_tx, shutdown_rx] = make_realtime_shutdown_signal();
  auto panicked = std::make_shared<std::atomic<bool>>(false);

  RealtimeWorkerContext context{.backend = std::move(start.backend),
                                .mode = std::move(start.mode),
                                .audio_rx = std::move(start.audio_rx),
                                .audio_barriers = std::move(start.audio_barriers),
                                .progress = std::move(start.progress),
                                .post_processor = std::move(start.post_processor),
                                .ready_tx = std::move(ready_tx),
                                .shutdown_rx = std::move(shutdown_rx),
                                .commit_interval = start.commit_interval,
                                .recording_id = start.recording_id,
                                .live_metrics = start.live_metrics,
                                .writer_clock = std::move(start.writer_clock)};
  std::thread thread;
  try {
    thread = std::thread([context = std::move(context), result_tx = std::move(result_tx), panicked]() mutable {
      try {
        RealtimeOutcome outcome = run_realtime_worker(std::move(context));
        result_tx.set_value(std::move(outcome));
      } catch (...) {
        // The result is dropped unsent: the join reports the thread's abnormal end.
        panicked->store(true);
      }
    });
  } catch (const std::system_error&) {
    return std::unexpected(Error("failed to spawn thread"));
  }

  std::optional<RealtimeReady> ready;
  try {
    ready = ready_rx.get();
  } catch (const std::future_error&) {
  }
  if (ready && *ready) {
    return RealtimeWorkerHandle(std::move(result_rx), std::move(thread), std::move(panicked), std::move(shutdown_tx),
                                std::move(**ready));
  }
  thread.join();
  if (ready) return std::unexpected(std::move(ready->error()));
  return std::unexpected(Error("realtime worker exited before websocket was ready"));
}

namespace {

// The outcome once it is there: the thread joined, its abnormal end or missing result reported.
RealtimeOutcome take_outcome(RealtimeWorkerHandle& handle) {
  std::optional<RealtimeOutcome> outcome;
  try {
    outcome = handle.result_rx.get();
  } catch (const std::future_error&) {
  }
  if (handle.join_handle.joinable()) handle.join_handle.join();
  if (handle.panicked && handle.panicked->load()) return std::unexpected(Error("realtime worker thread panicked"));
  if (!outcome) return std::unexpected(Error("realtime worker exited without result"));
  return std::move(*outcome);
}

}  // namespace

std::expected<RealtimeJoined, Error> join_realtime_worker(RealtimeWorkerHandle handle, SharedProgress& progress,
                                                          std::chrono::milliseconds timeout) {
  if (handle.result_rx.wait_for(timeout) == std::future_status::ready) {
    RealtimeOutcome outcome = take_outcome(handle);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return RealtimeJoined{std::move(*outcome), false};
  }
  // A deliberate bound on the stop's latency: the live transcript stands in for a late final.
  handle.control_tx.send(RealtimeWriterControl{RealtimeWriterControl::Close{}});
  handle.shutdown_tx.reset();
  return RealtimeJoined{best_raw_progress_transcript(progress).value_or(std::string()), true};
}

std::expected<void, Error> shutdown_realtime_worker(RealtimeWorkerHandle handle, std::chrono::milliseconds timeout) {
  handle.shutdown_tx.reset();
  if (handle.result_rx.wait_for(timeout) != std::future_status::ready) {
    return std::unexpected(Error("realtime worker did not shut down within timeout"));
  }
  RealtimeOutcome outcome = take_outcome(handle);
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

}  // namespace parly::recording
