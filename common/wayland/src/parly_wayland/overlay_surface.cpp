/*
 * Puts a block of the caller's pixels above the desktop through a layer-shell surface, on a
 * Wayland connection of its own. The constructor connects and collects the compositor's globals in
 * State; the first show() creates the surface, commits it empty and waits for the configure event.
 * A show then copies the pixels into a new shared-memory buffer, which deletes itself on the
 * compositor's release event. After construction, events are handled only inside show() and
 * hide(). A hide, a closed event and a failed first configure all end in drop(), after which the
 * next show() starts with a new surface.
 */
#include "parly_wayland/overlay_surface.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>

#include "parly_wayland/connection.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"

namespace parly::wayland {

namespace {
// The first configure of a new surface is waited for at most this long.
constexpr std::chrono::milliseconds kConfigureBound{1000};

// One shared-memory buffer, freed once the compositor releases it.
struct Buffer {
  wl_buffer* buffer = nullptr;
  void* data = nullptr;
  std::size_t size = 0;

  // The compositor may read the memory until this event, so once the listener is attached the
  // buffer owns itself and nothing else may delete it.
  static void release(void* data, wl_buffer*) { delete static_cast<Buffer*>(data); }
  ~Buffer() {
    if (buffer) wl_buffer_destroy(buffer);
    if (data) ::munmap(data, size);
  }
};
}  // namespace

// Its address is given to libwayland as listener data, so it must not move while the connection
// lives; the unique_ptr keeps it in place.
struct OverlaySurface::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  zwlr_layer_shell_v1* shell = nullptr;
  wl_surface* surface = nullptr;
  zwlr_layer_surface_v1* layer = nullptr;
  bool kwin = false;
  // Set by the first configure and cleared by drop(); a buffer may not be attached before it is
  // set.
  bool configured = false;
  int width = 0;
  int height = 0;
  std::string reason;

  static State* of(void* data) { return static_cast<State*>(data); }

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* self = of(data);
    if (std::strcmp(interface, wl_compositor_interface.name) == 0 && !self->compositor) {
      // Binding above the advertised version is a protocol error, so the lower one is taken: an
      // advertised 6 binds 4, an advertised 3 binds 3.
      self->compositor = static_cast<wl_compositor*>(
          wl_registry_bind(registry, name, &wl_compositor_interface, version < 4 ? version : 4));
    } else if (std::strcmp(interface, wl_shm_interface.name) == 0 && !self->shm) {
      self->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, zwlr_layer_shell_v1_interface.name) == 0 && !self->shell) {
      self->shell = static_cast<zwlr_layer_shell_v1*>(
          wl_registry_bind(registry, name, &zwlr_layer_shell_v1_interface, version < 2 ? version : 2));
    } else if (std::strcmp(interface, "org_kde_plasma_shell") == 0) {
      self->kwin = true;
    }
  }
  static void global_remove(void*, wl_registry*, std::uint32_t) {}

  // The size arguments go unused because show() has already asked for a non-zero size of its own.
  static void configure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial, std::uint32_t, std::uint32_t) {
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    of(data)->configured = true;
  }
  // Runs during pump() or a round trip, so surface and layer can turn null across either call.
  static void closed(void* data, zwlr_layer_surface_v1*) { of(data)->drop(); }

  // Handles what the compositor has sent, without waiting.
  void pump() {
    if (!display) return;
    // Reading can be prepared only while no events are queued, so queued ones are dispatched
    // first.
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return;
    }
    wl_display_flush(display);
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    // A prepared read must end in a read or a cancel; the zero timeout keeps the poll from
    // waiting.
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      wl_display_read_events(display);
    } else {
      wl_display_cancel_read(display);
    }
    // Reading only queues the events; the handlers, such as Buffer::release, run here.
    wl_display_dispatch_pending(display);
  }

  // May be called again when the surface is already gone. The layer object is destroyed before the
  // surface it gives a role to, and the zeroed size makes the next show() send its size again.
  void drop() {
    if (layer) zwlr_layer_surface_v1_destroy(layer);
    if (surface) wl_surface_destroy(surface);
    layer = nullptr;
    surface = nullptr;
    configured = false;
    width = height = 0;
  }

  bool make() {
    surface = wl_compositor_create_surface(compositor);
    if (!surface) return false;
    // Clicks go to what lies below.
    wl_region* none = wl_compositor_create_region(compositor);
    // Nothing was added to the region, so it is empty; a null region would mean that the whole
    // surface takes input.
    wl_surface_set_input_region(surface, none);
    wl_region_destroy(none);
    layer = zwlr_layer_shell_v1_get_layer_surface(shell, surface, nullptr, ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY,
                                                  "parly-badge");
    // libwayland keeps the pointer to a listener rather than a copy, hence static.
    static const zwlr_layer_surface_v1_listener listener{&State::configure, &State::closed};
    zwlr_layer_surface_v1_add_listener(layer, &listener, this);
    zwlr_layer_surface_v1_set_keyboard_interactivity(layer, ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    zwlr_layer_surface_v1_set_anchor(layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT);
    // Placed from the output's own corner, whatever panels reserve.
    zwlr_layer_surface_v1_set_exclusive_zone(layer, -1);
    return true;
  }

  ~State() {
    drop();
    if (shell) zwlr_layer_shell_v1_destroy(shell);
    if (shm) wl_shm_destroy(shm);
    if (compositor) wl_compositor_destroy(compositor);
    if (registry) wl_registry_destroy(registry);
    if (display) {
      // Disconnecting does not send what is still queued, so it is flushed first.
      wl_display_flush(display);
      wl_display_disconnect(display);
    }
  }
};

OverlaySurface::OverlaySurface() : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.display = wl_display_connect(nullptr);
  if (!s.display) {
    s.reason = "no Wayland compositor";
    return;
  }
  s.registry = wl_display_get_registry(s.display);
  static const wl_registry_listener listener{&State::global, &State::global_remove};
  wl_registry_add_listener(s.registry, &listener, &s);
  if (!roundtrip_within(s.display, kRoundTripBound)) {
    s.reason = "the compositor did not answer";
    return;
  }
  if (!s.shell) s.reason = "the compositor offers no layer shell (zwlr_layer_shell_v1)";
  // Comes second, so this reason wins when both the layer shell and the surfaces are missing.
  if (!s.compositor || !s.shm) s.reason = "the compositor offers no shared-memory surfaces";
}

OverlaySurface::~OverlaySurface() = default;

bool OverlaySurface::available() const {
  return state_->shell && state_->compositor && state_->shm;
}

const std::string& OverlaySurface::unavailableReason() const {
  return state_->reason;
}

bool OverlaySurface::onKWin() const {
  return state_->kwin;
}

// A surface the compositor has closed still counts as shown until the next show() or hide()
// handles that event.
bool OverlaySurface::shown() const {
  return state_->surface != nullptr;
}

bool OverlaySurface::show(int x, int y, int width, int height, const std::uint32_t* pixels, int stride) {
  auto& s = *state_;
  if (!available() || width <= 0 || height <= 0 || stride < width * 4) return false;
  // Frees buffers released since the last call and notices a closed surface, which the next line
  // then makes anew.
  s.pump();
  if (!s.surface && !s.make()) return false;
  // Margins go top, right, bottom, left: x = 20, y = 10 gives top 10 and left 20, taking effect at
  // the next commit.
  zwlr_layer_surface_v1_set_margin(s.layer, y, 0, 0, x);
  if (width != s.width || height != s.height || !s.configured) {
    zwlr_layer_surface_v1_set_size(s.layer, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
    s.width = width;
    s.height = height;
  }
  if (!s.configured) {
    // The first commit carries no buffer; the compositor answers with the first configure.
    wl_surface_commit(s.surface);
    const auto deadline = std::chrono::steady_clock::now() + kConfigureBound;
    while (!s.configured && std::chrono::steady_clock::now() < deadline) {
      if (!roundtrip_within(s.display, kConfigureBound)) break;
    }
    if (!s.configured) {
      // Without this the next show() would find a surface that was never configured; now it begins
      // afresh.
      s.drop();
      return false;
    }
  }
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  const std::size_t size = rowBytes * static_cast<std::size_t>(height);
  const int fd = ::memfd_create("parly-badge", MFD_CLOEXEC);
  if (fd < 0) return false;
  auto* buffer = new Buffer;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      (buffer->data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == MAP_FAILED) {
    // MAP_FAILED is not null, and the destructor would try to unmap it.
    buffer->data = nullptr;
    ::close(fd);
    delete buffer;
    return false;
  }
  buffer->size = size;
  // Drops the padding at the end of the caller's rows: with width 3 and stride 16, 12 bytes are
  // copied from offsets 0, 16, 32 and so on.
  for (int row = 0; row < height; ++row) {
    std::memcpy(static_cast<char*>(buffer->data) + row * rowBytes,
                reinterpret_cast<const char*>(pixels) + static_cast<std::size_t>(row) * stride, rowBytes);
  }
  // libwayland duplicates the descriptor for sending, so it can be closed below; the mapping
  // outlives it too.
  wl_shm_pool* pool = wl_shm_create_pool(s.shm, fd, static_cast<std::int32_t>(size));
  buffer->buffer =
      wl_shm_pool_create_buffer(pool, 0, width, height, static_cast<std::int32_t>(rowBytes), WL_SHM_FORMAT_ARGB8888);
  wl_shm_pool_destroy(pool);
  ::close(fd);
  static const wl_buffer_listener listener{&Buffer::release};
  wl_buffer_add_listener(buffer->buffer, &listener, buffer);
  wl_surface_attach(s.surface, buffer->buffer, 0, 0);
  wl_surface_damage(s.surface, 0, 0, width, height);
  wl_surface_commit(s.surface);
  wl_display_flush(s.display);
  // Tells only whether the connection has failed so far; the compositor's answer to this commit is
  // not awaited.
  return wl_display_get_error(s.display) == 0;
}

void OverlaySurface::hide() {
  auto& s = *state_;
  if (!s.surface) return;
  s.drop();
  if (s.display) wl_display_flush(s.display);
  s.pump();
}

}  // namespace parly::wayland
