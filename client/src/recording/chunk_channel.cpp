// Sender counting happens under the channel's one mutex, so the count and the queue never
// disagree about whether the reader should keep waiting.
#include "recording/chunk_channel.h"

namespace parly::recording {

ChunkSender::ChunkSender(std::shared_ptr<detail::ChunkChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

ChunkSender::ChunkSender(const ChunkSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
}

ChunkSender::ChunkSender(ChunkSender&& other) noexcept : state_(std::move(other.state_)) {}

ChunkSender& ChunkSender::operator=(ChunkSender other) noexcept {
  release();
  state_ = std::move(other.state_);
  return *this;
}

ChunkSender::~ChunkSender() {
  release();
}

void ChunkSender::release() {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  if (last) state_->ready.notify_all();
  state_.reset();
}

bool ChunkSender::send(AudioChunk chunk) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->queue.push_back(std::move(chunk));
  }
  state_->ready.notify_one();
  return true;
}

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

ChunkReceiver::~ChunkReceiver() {
  release();
}

void ChunkReceiver::release() {
  if (!state_) return;
  std::deque<AudioChunk> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
  }
  // Only once the lock is let go: this may be the last reference, and the state (with its mutex)
  // goes with it.
  state_.reset();
}

std::optional<AudioChunk> ChunkReceiver::receive() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) return std::nullopt;
  AudioChunk chunk = std::move(state_->queue.front());
  state_->queue.pop_front();
  return chunk;
}

std::optional<AudioChunk> ChunkReceiver::try_receive() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  AudioChunk chunk = std::move(state_->queue.front());
  state_->queue.pop_front();
  return chunk;
}

bool ChunkReceiver::senders_gone() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->senders == 0;
}

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel() {
  auto state = std::make_shared<detail::ChunkChannelState>();
  return {ChunkSender(state), ChunkReceiver(state)};
}

}  // namespace parly::recording
