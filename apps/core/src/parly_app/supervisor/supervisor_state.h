// What the supervisor tells the menu bar: the state of the local server, with the status text the
// status item shows, and the last status reply that went with it.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "parly_app/serve/serve_status.h"

namespace parly::app {

class SupervisorState {
 public:
  enum class Kind { failed, off, loading, calibrating, ready };

  // `cause` is the kind of the failure when it is known as data (the server's exit status, the
  // state its status reply names), `general` otherwise.
  static SupervisorState failed(std::string message, common::ErrorKind cause = common::ErrorKind::general) {
    return SupervisorState(Kind::failed, std::move(message), cause);
  }
  static SupervisorState off() { return SupervisorState(Kind::off, {}); }
  static SupervisorState loading() { return SupervisorState(Kind::loading, {}); }
  static SupervisorState calibrating() { return SupervisorState(Kind::calibrating, {}); }
  static SupervisorState ready() { return SupervisorState(Kind::ready, {}); }

  Kind kind() const { return kind_; }
  // The message of a failed state; empty otherwise.
  const std::string& message() const { return message_; }
  // The kind of a failed state's cause; `general` otherwise.
  common::ErrorKind cause() const { return cause_; }
  bool isFailed() const { return kind_ == Kind::failed; }

  // "Parly failed: <message>", "Parly is off", "Parly is loading", "Parly is optimizing
  // performance", "Parly is ready".
  std::string tooltip() const;

  friend bool operator==(const SupervisorState&, const SupervisorState&) = default;

 private:
  SupervisorState(Kind kind, std::string message, common::ErrorKind cause = common::ErrorKind::general)
      : kind_(kind), message_(std::move(message)), cause_(cause) {}
  Kind kind_;
  std::string message_;
  common::ErrorKind cause_;
};

struct SupervisorSnapshot {
  SupervisorState state = SupervisorState::off();
  std::optional<ServeStatus> status;
};

}  // namespace parly::app
