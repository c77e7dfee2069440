/*
 * Makes a Wayland round trip that gives up at a deadline. It queues a sync request whose callback
 * sets a flag, then loops: dispatch what has arrived, flush, poll for the time left, read. Each
 * successful wl_display_prepare_read() must be paired with one read or cancel, so every way out of
 * the loop after it cancels first.
 */
#include "parly_wayland/connection.h"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>

namespace parly::wayland {

namespace {

void answered(void* data, wl_callback*, std::uint32_t) {
  *static_cast<bool*>(data) = true;
}

}  // namespace

bool roundtrip_within(wl_display* display, std::chrono::milliseconds bound) {
  if (display == nullptr || wl_display_get_error(display) != 0) return false;
  bool done = false;
  wl_callback* callback = wl_display_sync(display);
  if (callback == nullptr) return false;
  static const wl_callback_listener listener{&answered};
  wl_callback_add_listener(callback, &listener, &done);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool ok = true;
  while (ok && !done) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    // The dispatch above may already have delivered the answer; polling now could wait for events
    // that never come.
    if (done) {
      wl_display_cancel_read(display);
      break;
    }
    // Everything queued goes out first; a full socket is waited on like the answer.
    short events = POLLIN;
    if (wl_display_flush(display) < 0) {
      if (errno != EAGAIN) {
        wl_display_cancel_read(display);
        ok = false;
        break;
      }
      events |= POLLOUT;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{wl_display_get_fd(display), events, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      wl_display_cancel_read(display);
      ok = false;
      break;
    }
    if ((p.revents & POLLIN) == 0) {
      wl_display_cancel_read(display);
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) ok = false;
      continue;
    }
    if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) ok = false;
  }
  // Needed on failure too: the listener holds a pointer to `done`, which ends with this call.
  wl_callback_destroy(callback);
  return ok && done;
}

}  // namespace parly::wayland
