// The realtime writer and the audio bridge. The writer waits on one strand timer that is both
// the commit moment and the wake-up for new mailbox items, so every decision happens on the
// strand in the order the items were posted.
#include "recording/realtime_writer.h"

#include <openssl/evp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "recording/telemetry_notes.h"

namespace parly::recording {
namespace {

// The message of a writer that failed to close its sending half (an error of kind `closed`).
constexpr const char* kRealtimeWriterCloseFailed = "failed closing realtime websocket writer";

}  // namespace

// --- Mailbox and senders ------------------------------------------------------------------------

bool RealtimeWriterMailbox::post(Item item) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  items_.push_back(std::move(item));
  if (wake_) wake_();
  return true;
}

std::optional<RealtimeWriterMailbox::Item> RealtimeWriterMailbox::take() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void RealtimeWriterMailbox::set_wake(std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  wake_ = std::move(wake);
}

void RealtimeWriterMailbox::close() {
  std::deque<Item> dropped;
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
    wake.swap(wake_);
  }
  // Dropped outside the lock: waiters on the queued replies are woken by their senders' end.
}

bool RealtimeWriterMailbox::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool RealtimeWriterControlSender::send(RealtimeWriterControl control) const {
  return mailbox_ && mailbox_->post(std::move(control));
}

PostPauseFlush RealtimeWriterControlSender::pause_flush_poster() const {
  return [mailbox = mailbox_](PauseFlushReplySender reply) {
    return mailbox && mailbox->post(RealtimeWriterControl{RealtimeWriterControl::PauseFlush{std::move(reply)}});
  };
}

RealtimeWriterInputSender::~RealtimeWriterInputSender() {
  if (mailbox_) mailbox_->post(RealtimeWriterMailbox::InputEnd{});
}

bool RealtimeWriterInputSender::send(RealtimeWriterInput input) const {
  return mailbox_ && mailbox_->post(std::move(input));
}

void FinalCommitSender::fire(FinalCommitSignal signal) {
  if (auto deliver = std::exchange(deliver_, nullptr)) deliver(std::move(signal));
}

FinalCommitSender FinalCommitSender::fire_sent() {
  Deliver deliver = std::exchange(deliver_, nullptr);
  if (deliver) deliver(FinalCommitSignal{FinalCommitOutcome::Sent, {}});
  FinalCommitSender failure(std::move(deliver));
  failure.after_sent_ = true;
  return failure;
}

// --- Audio bridge -------------------------------------------------------------------------------

void run_realtime_audio_bridge(ChunkReceiver audio_rx, AudioBarriers& audio_barriers, RealtimeWriterInputSender input) {
  while (std::optional<AudioChunk> chunk = audio_rx.receive()) {
    if (!chunk->empty()) {
      if (!input.send(RealtimeWriterInput{RealtimeWriterInput::Audio{std::move(*chunk)}})) return;
      continue;
    }
    std::optional<BarrierAck> ack = take_realtime_audio_barrier(audio_barriers);
    if (ack && !input.send(RealtimeWriterInput{RealtimeWriterInput::Barrier{std::move(*ack)}})) return;
  }
}

// --- Events -------------------------------------------------------------------------------------

namespace {

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Instant steady_now() {
  return std::chrono::steady_clock::now();
}

}  // namespace

nlohmann::ordered_json realtime_append_event(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (const std::int16_t sample : samples) {
    const auto value = static_cast<std::uint16_t>(sample);
    bytes.push_back(static_cast<std::uint8_t>(value & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  nlohmann::ordered_json event;
  event["type"] = "input_audio_buffer.append";
  event["audio"] = base64(bytes);
  return event;
}

nlohmann::ordered_json realtime_commit_event(bool final, bool force, bool pause) {
  nlohmann::ordered_json event;
  event["type"] = "input_audio_buffer.commit";
  if (final) event["final"] = true;
  if (force) event["force"] = true;
  if (pause) event["pause"] = true;
  if (pause && force && !final) {
    event["right_pad_flush"] = true;
    event["reset_after_pause"] = true;
  }
  return event;
}

net::awaitable<std::expected<void, Error>> send_realtime_json(RealtimeSocket& socket,
                                                              const nlohmann::ordered_json& value) {
  // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
  const WsMessage message{WsMessageKind::Text, value.dump()};
  const boost::system::error_code ec = co_await socket.write(message);
  if (ec) co_return std::unexpected(Error("failed sending realtime websocket message", ec.message()));
  co_return std::expected<void, Error>{};
}

net::awaitable<std::expected<void, Error>> send_realtime_audio_chunk(RealtimeSocket& socket, SharedProgress& progress,
                                                                     std::span<const std::int16_t> samples) {
  if (samples.empty()) co_return std::expected<void, Error>{};
  const nlohmann::ordered_json event = realtime_append_event(samples);
  const Instant started = steady_now();
  auto sent = co_await send_realtime_json(socket, event);
  if (!sent) co_return sent;
  progress_note_websocket_send_ms(progress, steady_now() - started);
  progress_note_chunk(progress, samples);
  co_return sent;
}

net::awaitable<std::expected<std::uint64_t, Error>> send_realtime_commit(RealtimeSocket& socket,
                                                                         SharedProgress& progress, bool final,
                                                                         bool force, bool pause) {
  const nlohmann::ordered_json event = realtime_commit_event(final, force, pause);
  const bool pause_flush = pause && force && !final;
  // A pause flush names its index before it goes out, so the input pause can match the answer.
  std::uint64_t index = pause_flush ? progress_reserve_commit(progress, true) : 0;
  const Instant started = steady_now();
  auto sent = co_await send_realtime_json(socket, event);
  if (!sent) co_return std::unexpected(sent.error());
  progress_note_websocket_send_ms(progress, steady_now() - started);
  if (!pause_flush) index = progress_reserve_commit(progress, false);
  co_return index;
}

net::awaitable<std::expected<WriterStep, Error>> handle_realtime_writer_control(
    RealtimeWriterControl& control, RealtimeSocket& socket, SharedProgress& progress,
    std::chrono::milliseconds commit_interval, bool& audio_since_commit, Instant& next_commit_at,
    const WriterClock& clock) {
  if (auto* forward = std::get_if<RealtimeWriterControl::Forward>(&control.value)) {
    const boost::system::error_code ec = co_await socket.write(forward->message);
    if (ec) co_return std::unexpected(Error("failed sending realtime websocket control message", ec.message()));
    co_return WriterStep::Continue;
  }
  if (auto* flush = std::get_if<RealtimeWriterControl::PauseFlush>(&control.value)) {
    auto index = co_await send_realtime_commit(socket, progress, false, true, true);
    if (!index) {
      const Error failure(index.error().message());
      flush->reply.set_value(std::unexpected(failure));
      co_return std::unexpected(failure);
    }
    flush->reply.set_value(*index);
    audio_since_commit = false;
    next_commit_at = clock() + commit_interval;
    co_return WriterStep::Continue;
  }
  const boost::system::error_code ec = co_await socket.close();
  if (ec)
    co_return std::unexpected(Error(kRealtimeWriterCloseFailed, ec.message()).as(parly::common::ErrorKind::closed));
  co_return WriterStep::Stop;
}

// --- Writer loop --------------------------------------------------------------------------------

net::awaitable<std::expected<void, Error>> run_realtime_writer_task(RealtimeWriterTask task) {
  auto executor = co_await net::this_coro::executor;
  auto timer = std::make_shared<net::steady_timer>(executor);
  RealtimeWriterMailbox& mailbox = *task.mailbox;
  mailbox.set_wake([timer] { net::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  // On every way out: later posts are refused, so the bridge ends at its next chunk.
  struct CloseOnExit {
    RealtimeWriterMailbox& mailbox;
    ~CloseOnExit() { mailbox.close(); }
  } close_on_exit{mailbox};
  std::optional<FinalCommitSender> final_commit_tx(std::move(task.final_commit_tx));

  const WriterClock clock = task.clock ? task.clock : WriterClock(steady_now);
  RealtimeSocket& socket = *task.socket;
  SharedProgress& progress = *task.progress;
  const auto interval = task.commit_interval;

  // Sleeps until a post arrives or, when given, the moment passes.
  auto wait = [&](std::optional<Instant> until) -> net::awaitable<void> {
    if (until) {
      timer->expires_after(std::max(std::chrono::steady_clock::duration::zero(), *until - clock()));
    } else {
      timer->expires_after(std::chrono::hours(24));
    }
    boost::system::error_code ignored;
    co_await timer->async_wait(net::redirect_error(net::use_awaitable, ignored));
  };
  auto handle_control = [&](RealtimeWriterControl& control, bool& audio_since_commit,
                            Instant& next_commit_at) -> net::awaitable<std::expected<WriterStep, Error>> {
    // A close ends the writer: the reader learns at once that no final commit will come.
    if (std::holds_alternative<RealtimeWriterControl::Close>(control.value)) final_commit_tx.reset();
    co_return co_await handle_realtime_writer_control(control, socket, progress, interval, audio_since_commit,
                                                      next_commit_at, clock);
  };

  bool audio_since_commit = false;
  Instant next_commit_at = clock() + interval;
  bool input_open = true;
  while (input_open) {
    // The commit moment goes before the next item, so a backlog of chunks cannot hold it off.
    if (audio_since_commit && clock() >= next_commit_at) {
      auto index = co_await send_realtime_commit(socket, progress, false, false, false);
      if (!index) co_return std::unexpected(index.error());
      audio_since_commit = false;
      next_commit_at = clock() + interval;
      continue;
    }
    std::optional<RealtimeWriterMailbox::Item> item = mailbox.take();
    if (!item) {
      co_await wait(audio_since_commit ? std::optional<Instant>(next_commit_at) : std::nullopt);
      continue;
    }
    if (auto* input = std::get_if<RealtimeWriterInput>(&*item)) {
      if (auto* audio = std::get_if<RealtimeWriterInput::Audio>(&input->value)) {
        auto sent = co_await send_realtime_audio_chunk(socket, progress, audio->samples);
        if (!sent) co_return sent;
        audio_since_commit = true;
      } else {
        // Every earlier chunk is written: inputs are handled one at a time, in order.
        std::get<RealtimeWriterInput::Barrier>(input->value).ack.set_value();
      }
    } else if (auto* control = std::get_if<RealtimeWriterControl>(&*item)) {
      auto step = co_await handle_control(*control, audio_since_commit, next_commit_at);
      if (!step) co_return std::unexpected(step.error());
      if (*step == WriterStep::Stop) co_return std::expected<void, Error>{};
    } else {
      input_open = false;
    }
  }

  // The final commit goes out whenever the input ends, also right after a periodic commit or a
  // pause flush: only a final commit makes the server decode its last partial token and the
  // padding and answer with the final transcript.
  // The reader's wait starts as the commit goes out: on the strand its answer cannot overtake
  // the signal, as it could if the signal waited for the write's completion.
  FinalCommitSender failure_tx = final_commit_tx ? final_commit_tx->fire_sent() : FinalCommitSender(nullptr);
  final_commit_tx.reset();
  auto final_index = co_await send_realtime_commit(socket, progress, true, false, false);
  if (!final_index) {
    const std::string text = final_index.error().message();
    failure_tx.fire(FinalCommitSignal{FinalCommitOutcome::Failed, text});
    co_return std::unexpected(Error(text));
  }

  for (;;) {
    std::optional<RealtimeWriterMailbox::Item> item = mailbox.take();
    if (!item) {
      co_await wait(std::nullopt);
      continue;
    }
    auto* control = std::get_if<RealtimeWriterControl>(&*item);
    if (!control) continue;
    bool unused_audio_since_commit = false;
    auto step = co_await handle_control(*control, unused_audio_since_commit, next_commit_at);
    if (!step) co_return std::unexpected(step.error());
    if (*step == WriterStep::Stop) co_return std::expected<void, Error>{};
  }
}

}  // namespace parly::recording
