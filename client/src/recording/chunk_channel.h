// The audio chunk channel from the capture callback to the realtime worker: unbounded, so the
// real-time thread never blocks, with counted senders, so the reader sees the end exactly when
// the last sending end (the recorder's or the daemon's) is gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace parly::recording {

// Signed 16-bit samples at the recording's target rate, interleaved at its channel count.
using AudioChunk = std::vector<std::int16_t>;

namespace detail {
struct ChunkChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<AudioChunk> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

class ChunkSender {
 public:
  ChunkSender(const ChunkSender& other);
  ChunkSender(ChunkSender&& other) noexcept;
  ChunkSender& operator=(ChunkSender other) noexcept;
  ~ChunkSender();

  // False when the receiving end is gone; the chunk is then dropped. Never blocks.
  bool send(AudioChunk chunk) const;

 private:
  friend std::pair<ChunkSender, class ChunkReceiver> make_chunk_channel();
  explicit ChunkSender(std::shared_ptr<detail::ChunkChannelState> state);
  void release();
  std::shared_ptr<detail::ChunkChannelState> state_;
};

class ChunkReceiver {
 public:
  ChunkReceiver(ChunkReceiver&& other) noexcept = default;
  ChunkReceiver& operator=(ChunkReceiver&& other) noexcept;
  ChunkReceiver(const ChunkReceiver&) = delete;
  ChunkReceiver& operator=(const ChunkReceiver&) = delete;
  ~ChunkReceiver();

  // The next chunk, waiting for one; none once the queue is empty and every sender is gone.
  std::optional<AudioChunk> receive();
  // The next chunk when one is queued now.
  std::optional<AudioChunk> try_receive();
  // Whether every sender is gone (queued chunks may remain).
  bool senders_gone() const;

 private:
  friend std::pair<ChunkSender, ChunkReceiver> make_chunk_channel();
  explicit ChunkReceiver(std::shared_ptr<detail::ChunkChannelState> state) : state_(std::move(state)) {}
  void release();
  std::shared_ptr<detail::ChunkChannelState> state_;
};

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel();

}  // namespace parly::recording
