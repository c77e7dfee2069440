/*
 * Turns a running byte count into throttled progress lines, either JSON on one stream or text on
 * the other. The reporter starts its clock at construction, and an update that passes the throttle
 * goes through the pure rate helper before being formatted. A resumed transfer needs set_base
 * before its first update, or the bytes already there inflate the rate.
 */
#include "serve/model/progress.h"

#include <fmt/format.h>

#include <ostream>

namespace serve::model {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kJsonEvery = std::chrono::milliseconds(250);
constexpr auto kTextEvery = std::chrono::seconds(3);

std::string gigabytes(std::uint64_t bytes) {
  return fmt::format("{:.2f}", static_cast<double>(bytes) / 1e9);
}

}  // namespace

ProgressFigures progress_figures(std::uint64_t bytes, std::uint64_t total, double seconds) {
  ProgressFigures f{.bytes = bytes, .total = total};
  if (seconds > 0.0) f.bytes_per_second = static_cast<double>(bytes) / seconds;
  // Both counts are unsigned, so an overshoot or an unset total of 0 would wrap in the
  // subtraction; seconds_left then stays 0.
  if (f.bytes_per_second > 0.0 && total > bytes) {
    f.seconds_left = static_cast<double>(total - bytes) / f.bytes_per_second;
  }
  return f;
}

nlohmann::ordered_json progress_json(std::string_view phase, std::string_view file, const ProgressFigures& f) {
  nlohmann::ordered_json inner;
  inner["phase"] = phase;
  inner["file"] = file;
  inner["bytes"] = f.bytes;
  inner["total"] = f.total;
  // One decimal is all a progress bar shows.
  inner["bytes_per_second"] = static_cast<double>(static_cast<std::int64_t>(f.bytes_per_second * 10.0)) / 10.0;
  // The cast cuts instead of rounding: 12.39 becomes 12.3.
  inner["seconds_left"] = static_cast<double>(static_cast<std::int64_t>(f.seconds_left * 10.0)) / 10.0;
  nlohmann::ordered_json line;
  line["progress"] = std::move(inner);
  return line;
}

ProgressReporter::ProgressReporter(bool json, std::ostream& out, std::ostream& err, std::string phase, std::string verb,
                                   std::string file, std::uint64_t total)
    : json_(json),
      out_(out),
      err_(err),
      phase_(std::move(phase)),
      verb_(std::move(verb)),
      file_(std::move(file)),
      total_(total),
      start_(Clock::now()),
      last_(start_) {}

void ProgressReporter::update(std::uint64_t bytes, bool force) {
  const auto now = Clock::now();
  // A dropped call leaves last_ alone, so the interval runs from the last line written. The
  // closing update needs `force`, or it may be swallowed here.
  if (!force && reported_ && now - last_ < (json_ ? kJsonEvery : kTextEvery)) return;
  reported_ = true;
  last_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // Rate and time left cover this run only. With base 4 GB, total 10 GB and 6 GB reached after 20
  // s, 2 of 6 GB are done: 100 MB/s, 40 s left. The line itself then shows 6 of 10.
  ProgressFigures f = progress_figures(bytes > base_ ? bytes - base_ : 0, total_ > base_ ? total_ - base_ : 0, seconds);
  f.bytes = bytes;
  f.total = total_;
  if (json_) {
    // With `replace`, a file name that is not valid UTF-8 is still printed, where the default
    // handler would throw. Indent -1 keeps the object on one line.
    out_ << progress_json(phase_, file_, f).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
         << "\n"
         << std::flush;
  } else {
    err_ << fmt::format("{} {}: {} of {} GB, {:.1f} MB/s, {:.0f} s left\n", verb_, file_, gigabytes(bytes),
                        gigabytes(total_), f.bytes_per_second / 1e6, f.seconds_left)
         << std::flush;
  }
}

}  // namespace serve::model
