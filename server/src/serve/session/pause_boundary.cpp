// The two maps of pause boundaries, each under its own lock; no caller holds both at once.
#include "serve/session/pause_boundary.h"

#include "serve/session/decode_queue.h"

namespace serve::session {

void RealtimePauseBoundaryState::record_boundary(std::uint64_t epoch, std::uint64_t commit_index) {
  std::lock_guard lock(boundary_mutex_);
  // try_emplace leaves an existing entry alone, so the comparison below decides: with 7 stored, a
  // later 5 changes nothing and a 9 replaces it.
  auto [it, inserted] = boundary_commits_.try_emplace(epoch, commit_index);
  if (!inserted && it->second < commit_index) it->second = commit_index;
}

void RealtimePauseBoundaryState::record_dropped(std::uint64_t epoch, const std::set<std::uint64_t>& commit_indexes) {
  std::lock_guard lock(dropped_mutex_);
  // The epoch's set is created on first use and grows with later resets in the same epoch; an
  // index reported twice is kept once.
  dropped_commits_[epoch].insert(commit_indexes.begin(), commit_indexes.end());
}

std::optional<std::uint64_t> RealtimePauseBoundaryState::boundary_commit(std::uint64_t epoch) const {
  std::lock_guard lock(boundary_mutex_);
  const auto it = boundary_commits_.find(epoch);
  if (it == boundary_commits_.end()) return std::nullopt;
  return it->second;
}

bool RealtimePauseBoundaryState::was_dropped(std::uint64_t epoch, std::uint64_t commit_index) const {
  std::lock_guard lock(dropped_mutex_);
  const auto it = dropped_commits_.find(epoch);
  return it != dropped_commits_.end() && it->second.contains(commit_index);
}

bool RealtimePauseBoundaryState::should_drop_pre_boundary_output(const RealtimeDecodeJob& job) const {
  if (job.final || job.pause) return false;
  // boundary_commit gives its lock back before was_dropped takes the other. With boundary 5 and
  // dropped commits {3, 4}, job 4 is held back, job 2 passes because no reset took it, and job 6
  // passes without the second lookup.
  const auto boundary = boundary_commit(job.segment_epoch);
  if (!boundary || job.commit_index > *boundary) return false;
  return was_dropped(job.segment_epoch, job.commit_index);
}

}  // namespace serve::session
