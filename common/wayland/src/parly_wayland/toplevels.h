// The desktop's windows as the compositor lists them (the wlroots foreign-toplevel protocol, on
// sway, labwc, wayfire and others; GNOME and KDE Plasma do not offer it): a Wayland client cannot
// ask for other clients' windows any other way. Each window has an id of this connection's own that
// stays the same while the window lives, its title, its application id and whether it is active.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "parly_wayland/connection.h"

namespace parly::wayland {

struct Toplevel {
  std::uint64_t id = 0;
  std::string title;
  std::string app_id;
  bool activated = false;
};

class ToplevelList {
 public:
  // Connects to the compositor named by WAYLAND_DISPLAY and reads the list once; each round trip
  // with the compositor waits at most `bound` for its answer.
  explicit ToplevelList(std::chrono::milliseconds bound = kRoundTripBound);
  ~ToplevelList();
  ToplevelList(const ToplevelList&) = delete;
  ToplevelList& operator=(const ToplevelList&) = delete;

  // Whether the compositor offers the list.
  bool available() const;
  // The active window as of now (after a round trip); nothing when none is active, without the
  // list, or when the connection failed.
  std::optional<Toplevel> active();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace parly::wayland
