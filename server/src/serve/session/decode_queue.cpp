// Push paths of the decode queue. Every decision about the queue's content is taken under its
// lock, so the worker never sees a half-merged job.
#include "serve/session/decode_queue.h"

#include <algorithm>
#include <limits>

namespace serve::session {
namespace {

// Checked before a push adds its job: with at most 7 jobs waiting, one more makes 8, the capacity.
// The job in the worker's hand has left the list and takes none of this room.
constexpr std::size_t kRoomBeforePush = kDecodeQueueCapacity - 1;

void atomic_max(std::atomic<std::uint64_t>& target, std::uint64_t value) {
  std::uint64_t current = target.load();
  // A failed exchange reloads `current`, so the loop ends with `value` stored or once the target
  // is found to be at least as large.
  while (current < value && !target.compare_exchange_weak(current, value)) {
  }
}

std::uint64_t saturating_decrement(std::atomic<std::uint64_t>& target) {
  std::uint64_t current = target.load();
  while (current > 0 && !target.compare_exchange_weak(current, current - 1)) {
  }
  // After a successful exchange `current` still holds the old count, so 3 gives 2; at 0 nothing is
  // written.
  return current > 0 ? current - 1 : 0;
}

std::uint64_t saturating_increment(std::atomic<std::uint64_t>& target) {
  std::uint64_t current = target.load();
  while (current < std::numeric_limits<std::uint64_t>::max() && !target.compare_exchange_weak(current, current + 1)) {
  }
  return current < std::numeric_limits<std::uint64_t>::max() ? current + 1 : current;
}

template <typename T>
std::vector<T> concat(std::initializer_list<const std::vector<T>*> parts) {
  std::size_t total = 0;
  for (const auto* part : parts) total += part->size();
  std::vector<T> out;
  out.reserve(total);
  for (const auto* part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

// An unset side is unknown, not 0: 40 and unset give 40, 40 and 25 give 25.
std::optional<std::uint64_t> smaller(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// Pushes run with the lock held; the wake-up is given after it is released.
class Push {
 public:
  // Holds the lock from here on. finish() releases it; a push abandoned without finish() releases
  // it on destruction.
  explicit Push(RealtimeDecodeQueue& queue) : queue_(queue), lock_(queue.mutex) {}

  // Removes the job at `index`, counting it as taken out.
  RealtimeDecodeJob take_out(std::size_t index) {
    RealtimeDecodeJob job = std::move(queue_.jobs[index]);
    queue_.jobs.erase(queue_.jobs.begin() + static_cast<std::ptrdiff_t>(index));
    saturating_decrement(queue_.pending_jobs);
    saturating_increment(queue_.dropped_jobs);
    return job;
  }

  std::optional<std::size_t> first_matching(std::uint64_t epoch) const {
    for (std::size_t i = 0; i < queue_.jobs.size(); ++i) {
      if (queue_.jobs[i].matches_segment(epoch)) return i;
    }
    return std::nullopt;
  }

  // Takes out the oldest job of the segment and moves its audio into the next newer job of the
  // segment: the next one still queued, or `incoming` when none is, so that the audio keeps the
  // order it was spoken in. None when no job of the segment is queued.
  std::optional<RealtimeDecodeJob> take_out_merging(std::uint64_t epoch, RealtimeDecodeJob& incoming) {
    const auto index = first_matching(epoch);
    if (!index) return std::nullopt;
    RealtimeDecodeJob older = take_out(*index);
    // The erase has shifted the list, so `*index` now names the job after the one taken out. With
    // A of segment 1, a job of segment 2 and B of segment 1 queued, A leaves index 0 and the scan
    // finds B at index 1.
    for (std::size_t i = *index; i < queue_.jobs.size(); ++i) {
      if (queue_.jobs[i].matches_segment(epoch)) {
        queue_.jobs[i].coalesce_audio_from_older(older);
        return older;
      }
    }
    incoming.coalesce_audio_from_older(older);
    return older;
  }

  std::optional<std::size_t> first_non_final() const {
    for (std::size_t i = 0; i < queue_.jobs.size(); ++i) {
      if (!queue_.jobs[i].final) return i;
    }
    return std::nullopt;
  }

  void add(RealtimeDecodeJob job, std::size_t position) {
    // The stamps are taken before the counters rise, so the job counts itself: 3 pending with a
    // maximum of 5 gives depth 4 and maximum 5. Jobs that this push took out are already in
    // `dropped_jobs`.
    const std::uint64_t pending = queue_.pending_jobs.load();
    job.queue_depth_at_enqueue = pending == std::numeric_limits<std::uint64_t>::max() ? pending : pending + 1;
    job.max_queue_depth = std::max(job.queue_depth_at_enqueue, queue_.max_pending_jobs.load());
    job.dropped_jobs_at_enqueue = queue_.dropped_jobs.load();
    const std::uint64_t now_pending = saturating_increment(queue_.pending_jobs);
    atomic_max(queue_.max_pending_jobs, now_pending);
    queue_.jobs.insert(queue_.jobs.begin() + static_cast<std::ptrdiff_t>(position), std::move(job));
    added_ = true;
  }

  std::size_t size() const { return queue_.jobs.size(); }
  RealtimeDecodeQueue& queue() { return queue_; }

  void finish() {
    // Taking out and merging change the audio held, so the recount must come before the unlock: it
    // walks `jobs`.
    queue_.recount_locked();
    lock_.unlock();
    if (added_) queue_.job_ready.notify();
  }

 private:
  RealtimeDecodeQueue& queue_;
  std::unique_lock<std::mutex> lock_;
  bool added_ = false;
};

RealtimeDecodeQueuePushResult push_final(Push& push, RealtimeDecodeJob job) {
  RealtimeDecodeQueuePushResult result;
  auto& jobs = push.queue().jobs;
  // A second final of a segment is handed back before any queued job is disturbed.
  const bool duplicate = std::any_of(jobs.begin(), jobs.end(), [&](const RealtimeDecodeJob& queued) {
    return queued.final && queued.segment_epoch == job.segment_epoch;
  });
  if (duplicate) {
    result.ignored_duplicate_finals.push_back(std::move(job));
    return result;
  }

  std::vector<RealtimeDecodeJob> taken;
  while (const auto index = push.first_matching(job.segment_epoch)) taken.push_back(push.take_out(*index));
  // Merging the newest first leaves the final's audio oldest-first, its own samples last.
  if (!job.decodes_whole_recording()) {
    // Each merge puts audio in front: with a and b taken out and c in the final, b gives bc, then
    // a gives abc.
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) job.coalesce_audio_from_older(*it);
  }
  for (auto& dropped : taken) result.dropped.push_back(std::move(dropped));

  // No partial job of this segment is left by now, so what goes here belongs to other segments and
  // its audio is merged nowhere. If only finals wait, the new one is refused and comes back in
  // `dropped`.
  while (push.size() > kRoomBeforePush) {
    const auto index = push.first_non_final();
    if (!index) {
      result.dropped.push_back(std::move(job));
      return result;
    }
    result.dropped.push_back(push.take_out(*index));
  }
  // Finals go in here while the other paths append, so finals form an unbroken run at the front,
  // in arrival order. With one final and two partial jobs waiting, the position is 1.
  const std::size_t position = push.first_non_final().value_or(push.size());
  push.add(std::move(job), position);
  result.enqueued = true;
  return result;
}

std::expected<RealtimeDecodeQueuePushResult, Error> push_pause(Push& push, RealtimeDecodeJob job) {
  RealtimeDecodeQueuePushResult result;
  // One removal brings 8 down to 7, so a single pass makes room. With no job of its segment to
  // absorb, the pause fails with an error and the queued jobs stay as they were.
  while (push.size() > kRoomBeforePush) {
    auto older = push.take_out_merging(job.segment_epoch, job);
    if (!older) return std::unexpected(Error(kPauseQueueFull));
    result.dropped.push_back(std::move(*older));
  }
  push.add(std::move(job), push.size());
  result.enqueued = true;
  return result;
}

RealtimeDecodeQueuePushResult push_ordinary(Push& push, RealtimeDecodeJob job) {
  RealtimeDecodeQueuePushResult result;
  if (push.size() > kRoomBeforePush) {
    // Refusing a job without audio loses no samples, so no queued job is touched for it. It never
    // passed through take_out(), so its drop is counted here.
    if (!job.has_audio()) {
      saturating_increment(push.queue().dropped_jobs);
      result.dropped.push_back(std::move(job));
      return result;
    }
    while (push.size() > kRoomBeforePush) {
      auto older = push.take_out_merging(job.segment_epoch, job);
      // Jobs of other segments do not make way for partial work; the incoming job is refused
      // instead.
      if (!older) {
        saturating_increment(push.queue().dropped_jobs);
        result.dropped.push_back(std::move(job));
        return result;
      }
      result.dropped.push_back(std::move(*older));
    }
  }
  push.add(std::move(job), push.size());
  result.enqueued = true;
  return result;
}

}  // namespace

void RealtimeDecodeJob::coalesce_audio_from_older(const RealtimeDecodeJob& older) {
  if (!older.has_audio()) return;
  // Within one job, ingest audio counts as earlier than decode audio. The samples are copied into
  // a new vector before either of this job's own is overwritten, and the older job keeps its audio
  // for dropped_job_reason() to look at.
  auto merged = concat<std::int16_t>({&older.ingest_audio, &older.decode_audio, &ingest_audio, &decode_audio});
  // The merged audio ends up in one vector. If either job decodes, all of it does: 160 older
  // ingest samples and 320 own decode samples give 480 to decode and none to ingest.
  if (!older.decode_audio.empty() || !decode_audio.empty() || older.decode_requested || decode_requested) {
    decode_audio = std::move(merged);
    ingest_audio.clear();
    decode_requested = true;
    partial_decode_index = std::max(partial_decode_index, older.partial_decode_index);
  } else {
    ingest_audio = std::move(merged);
    decode_audio.clear();
  }
  // The merged job counts as queued since its oldest audio was, so a wait measured from here
  // includes the older job's.
  enqueued_at = std::min(enqueued_at, older.enqueued_at);
  first_delta_trace.first_audio_append_ms =
      smaller(first_delta_trace.first_audio_append_ms, older.first_delta_trace.first_audio_append_ms);
  first_delta_trace.first_commit_received_ms =
      smaller(first_delta_trace.first_commit_received_ms, older.first_delta_trace.first_commit_received_ms);
  first_delta_trace.first_decode_queued_ms =
      smaller(first_delta_trace.first_decode_queued_ms, older.first_delta_trace.first_decode_queued_ms);
}

std::optional<RealtimeDecodeJob> RealtimeDecodeQueue::try_pop() {
  std::lock_guard lock(mutex);
  if (jobs.empty()) return std::nullopt;
  RealtimeDecodeJob job = std::move(jobs.front());
  jobs.pop_front();
  // The samples move from queued to in hand under one lock, so held_samples() cannot miss them:
  // with 100 and 200 queued and none in hand, a pop gives 200 queued, 100 in hand, still 300 held.
  in_hand_samples_ = job.audio_samples();
  recount_locked();
  return job;
}

void RealtimeDecodeQueue::job_done() {
  std::lock_guard lock(mutex);
  in_hand_samples_ = 0;
}

std::uint64_t RealtimeDecodeQueue::held_samples() {
  std::lock_guard lock(mutex);
  return queued_samples_ + in_hand_samples_;
}

void RealtimeDecodeQueue::recount_locked() {
  std::uint64_t total = 0;
  for (const auto& job : jobs) total += job.audio_samples();
  queued_samples_ = total;
}

bool RealtimeDecodeQueue::closed_and_empty() {
  std::lock_guard lock(mutex);
  return closed && jobs.empty();
}

std::size_t RealtimeDecodeQueue::size() {
  std::lock_guard lock(mutex);
  return jobs.size();
}

std::uint64_t RealtimeDecodeQueue::decrement_pending() {
  return saturating_decrement(pending_jobs);
}

void RealtimeDecodeQueue::raise_max_queue_lag(std::uint64_t lag_ms) {
  atomic_max(max_queue_lag_ms, lag_ms);
}

void RealtimeDecodeQueue::close() {
  {
    std::lock_guard lock(mutex);
    closed = true;
    jobs.clear();
    // `in_hand_samples_` stays, as the worker may still be busy with a job; job_done() clears it.
    queued_samples_ = 0;
  }
  job_ready.notify();
}

std::expected<RealtimeDecodeQueuePushResult, Error> enqueue_decode_job(RealtimeDecodeQueue& queue,
                                                                       RealtimeDecodeJob job) {
  Push push(queue);
  // Read under the lock that Push has just taken, so close() cannot come between this check and
  // the insertion.
  if (queue.closed) return std::unexpected(Error(kDecodeWorkerClosed));
  std::expected<RealtimeDecodeQueuePushResult, Error> result;
  // `final` is tested first, so a final that also has `pause` set takes the final's path.
  if (job.final) {
    result = push_final(push, std::move(job));
  } else if (job.pause || job.reset_after_pause) {
    result = push_pause(push, std::move(job));
  } else {
    result = push_ordinary(push, std::move(job));
  }
  push.finish();
  return result;
}

std::string_view dropped_job_reason(const RealtimeDecodeJob& job) {
  // Finals are never taken out of the queue by a push, only refused on arrival when it is full of
  // finals.
  if (job.final) return "final_queue_full";
  return job.has_audio() ? "coalesced" : "queue_full";
}

}  // namespace serve::session
