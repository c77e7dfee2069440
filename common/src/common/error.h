// The failure value of every program: a message plus the chain of underlying causes, outermost first.
// Commands add context on the way up; the entry point prints the whole chain joined by ": ".
// A kind marks the few failures a caller must tell apart; it survives every added context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parly::common {

// Most failures are only reported (`general`); the others change what the caller does next.
enum class ErrorKind {
  general,
  // The encoder had too little audio for one audio token: the caller waits for more audio.
  no_audio_tokens,
  // A deadline passed before the work finished.
  timed_out,
  // The caller asked the work to stop, and it stopped.
  cancelled,
  // Nothing accepted the connection (no server listening, no route to it).
  unreachable,
  // The peer closed the connection before the exchange was complete.
  closed,
  // The peer answered, but not in the protocol spoken (e.g. not HTTP).
  protocol,
  // What the peer sent is over a size bound (a header, a body).
  too_large,
  // The peer understood the request and refused it (an HTTP error status).
  rejected,
  // What was asked for is not there (no such file, no program to run).
  not_found,
  // The part that does the work can no longer do it (its engine failed earlier); retrying here is pointless.
  unavailable,
  // What the caller handed in (an argument, a request, a setting, a record from a peer) is not acceptable.
  invalid_input,
  // A file that should hold a known form does not (malformed JSON, text that is not UTF-8, too short).
  corrupt,
  // Work was asked to start, but never seen starting (its start call ran out of time and it did not
  // show up afterwards): the one failure a caller may try once more.
  not_started,
  // The speech model is missing or cannot be loaded: nothing is transcribed until another is chosen.
  model_unusable,
  // The part asked to start work is already doing it (a recording runs): the caller may stop that
  // one and ask again.
  busy,
  // The audio input went away while it was recorded (unplugged, its source removed).
  input_lost,
  // One of the user's own start or stop actions (a hook) failed.
  action_failed,
  // The recording could not be turned into words (the live stream failed, the server could not
  // decode it, the upload of the recording failed).
  transcription_failed,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, std::string cause) : message_(std::move(message)) { causes_.push_back(std::move(cause)); }
  // A whole chain at once, for failures carried over from another error type.
  Error(std::string message, std::vector<std::string> causes, ErrorKind kind)
      : message_(std::move(message)), causes_(std::move(causes)), kind_(kind) {}

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  ErrorKind kind() const { return kind_; }
  // The status the peer answered with (an HTTP status), when the failure is that answer; it
  // survives every added context like the kind.
  std::optional<std::int64_t> peer_status() const { return peer_status_; }

  // The same failure marked with a kind, for the forms above that take none.
  Error as(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }
  Error with_peer_status(std::int64_t status) && {
    peer_status_ = status;
    return std::move(*this);
  }

  // Wraps this failure: the new text becomes the outer message, the old chain its causes.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // "outer: cause1: cause2", the form printed after "error: ".
  std::string chain() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  ErrorKind kind_ = ErrorKind::general;
  std::optional<std::int64_t> peer_status_;
};

}  // namespace parly::common
