// What the supervisor tells the menu bar: the state of the local server, with the status text the
// status item shows, and the last status reply that went with it.
#pragma once

#include <optional>
#include <string>

#include "parly_app/serve/serve_status.h"

namespace parly::app {

class SupervisorState {
 public:
  enum class Kind { failed, off, loading, calibrating, ready };

  static SupervisorState failed(std::string message) { return SupervisorState(Kind::failed, std::move(message)); }
  static SupervisorState off() { return SupervisorState(Kind::off, {}); }
  static SupervisorState loading() { return SupervisorState(Kind::loading, {}); }
  static SupervisorState calibrating() { return SupervisorState(Kind::calibrating, {}); }
  static SupervisorState ready() { return SupervisorState(Kind::ready, {}); }

  Kind kind() const { return kind_; }
  // The message of a failed state; empty otherwise.
  const std::string& message() const { return message_; }
  bool isFailed() const { return kind_ == Kind::failed; }

  // "Parly failed: <message>", "Parly is off", "Parly is loading", "Parly is optimizing
  // performance", "Parly is ready".
  std::string tooltip() const;

  friend bool operator==(const SupervisorState&, const SupervisorState&) = default;

 private:
  SupervisorState(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

struct SupervisorSnapshot {
  SupervisorState state = SupervisorState::off();
  std::optional<ServeStatus> status;
};

}  // namespace parly::app
