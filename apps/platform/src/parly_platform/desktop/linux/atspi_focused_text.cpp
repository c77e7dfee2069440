// libatspi calls behind the focused-text interface. libatspi runs on GLib's default main context,
// which Qt's event dispatcher drives on Debian; the calls made here are synchronous.
#include "parly_platform/desktop/linux/atspi_focused_text.h"

#include <atspi/atspi.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "parly_desktop/atspi_focus.h"

namespace parly::platform {

namespace {

// Finds the application that owns the active window on the accessibility bus, asks for its focused
// object and wraps that in an element whose methods are libatspi calls. The element settles its
// interfaces, offset unit and window origin when it is built, and its later calls depend on them.
// Objects are held by `GObjectRef`, which gives up one reference at its end, while errors, strings
// and rectangles go through small helpers that copy the content and free the original.
template <typename T>
struct GObjectRef {
  T* ptr = nullptr;
  GObjectRef() = default;
  // Takes over the caller's reference and adds none, so the caller must not release it again.
  explicit GObjectRef(T* p) : ptr(p) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  // The source is emptied, so the reference is dropped once and not twice.
  GObjectRef(GObjectRef&& o) noexcept : ptr(o.ptr) { o.ptr = nullptr; }
  ~GObjectRef() {
    if (ptr) g_object_unref(ptr);
  }
  explicit operator bool() const { return ptr != nullptr; }
};

// Takes the error over: its message is copied before it is freed, and the caller must not touch it
// afterwards. A call that returned false without an error gives status 0 and `what` as the
// message.
DesktopFailure failureOf(GError* error, const char* what) {
  DesktopFailure failure{error ? error->code : 0, error && error->message ? error->message : what};
  if (error) g_error_free(error);
  return failure;
}

// Copies the string and frees it; null becomes an empty string.
std::string takeString(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// One focused object. A missing interface stays null, and each method checks the one it needs
// before calling, so a button answers "no text" instead of reaching libatspi with a null pointer.
class AtspiTextElement final : public ITextElement {
 public:
  // `windowOrigin`: the rectangles are given from this point (the top left corner of the element's
  // window as the application places it), else as the application gives them.
  AtspiTextElement(AtspiAccessible* accessible, const std::string& toolkit, std::optional<DesktopRect> windowOrigin)
      : accessible_(accessible), windowOrigin_(windowOrigin) {
    // Each getter returns a new reference, or null if the object lacks that interface. Storing it
    // straight into `ptr` is fine here because the members are still empty and have nothing to
    // release.
    text_.ptr = atspi_accessible_get_text_iface(accessible_.ptr);
    editable_.ptr = atspi_accessible_get_editable_text_iface(accessible_.ptr);
    component_.ptr = atspi_accessible_get_component_iface(accessible_.ptr);
    toolkit_ = toolkit;
    if (text_) {
      // `text()` reads `text_`, so this has to come after the interfaces are fetched.
      if (auto t = text(); t && *t) {
        const gint count = atspi_text_get_character_count(text_.ptr, nullptr);
        // For "a" and one character outside the Basic Multilingual Plane the lengths are 3 in
        // UTF-16 and 2 in code points, so a count of 3 or 2 settles the unit.
        unit_ = chooseOffsetUnit(count, **t, toolkit);
      } else {
        // With no readable text there are no lengths to compare, so the toolkit's name alone
        // decides.
        unit_ = toolkit == "Qt" ? OffsetUnit::utf16 : OffsetUnit::codePoint;
      }
    }
  }

  std::expected<std::optional<QString>, DesktopFailure> text() override {
    if (!text_) return std::optional<QString>{};
    GError* error = nullptr;
    // The end offset -1 asks for everything up to the end of the text.
    gchar* s = atspi_text_get_text(text_.ptr, 0, -1, &error);
    if (error) return std::unexpected(failureOf(error, "GetText failed"));
    return std::optional<QString>(QString::fromStdString(takeString(s)));
  }

  std::expected<std::optional<TextSpan>, DesktopFailure> selection() override {
    if (!text_) return std::optional<TextSpan>{};
    // One variable serves all the calls below. GLib wants it null on entry, which holds because
    // each error is returned before the next call.
    GError* error = nullptr;
    const gint n = atspi_text_get_n_selections(text_.ptr, &error);
    if (error) return std::unexpected(failureOf(error, "GetNSelections failed"));
    if (n > 0) {
      AtspiRange* range = atspi_text_get_selection(text_.ptr, 0, &error);
      if (error) return std::unexpected(failureOf(error, "GetSelection failed"));
      if (range) {
        const TextSpan span{range->start_offset, range->end_offset - range->start_offset};
        g_free(range);
        // An empty selection is not taken as the answer; the caret offset is asked for instead.
        if (span.length > 0) return std::optional<TextSpan>(span);
      }
    }
    const gint caret = atspi_text_get_caret_offset(text_.ptr, &error);
    if (error) return std::unexpected(failureOf(error, "GetCaretOffset failed"));
    if (caret >= 0) return std::optional<TextSpan>(TextSpan{caret, 0});
    // A negative offset means that the caret is not known. The end of the text stands in for it: a
    // count of 12 gives start 12, length 0.
    const gint count = atspi_text_get_character_count(text_.ptr, &error);
    if (error) return std::unexpected(failureOf(error, "GetCharacterCount failed"));
    return std::optional<TextSpan>(TextSpan{count, 0});
  }

  OffsetUnit offsetUnit() const override { return unit_; }

  std::expected<void, DesktopFailure> deleteText(std::int64_t start, std::int64_t end) override {
    if (!editable_) return std::unexpected(DesktopFailure{0, "no editable text"});
    GError* error = nullptr;
    const gboolean ok =
        atspi_editable_text_delete_text(editable_.ptr, static_cast<gint>(start), static_cast<gint>(end), &error);
    // A plain false counts as a refusal too, even when no error was set.
    if (error || !ok) return std::unexpected(failureOf(error, "DeleteText refused"));
    return {};
  }

  std::expected<void, DesktopFailure> insertText(std::int64_t position, const QString& text) override {
    if (!editable_) return std::unexpected(DesktopFailure{0, "no editable text"});
    const QByteArray utf8 = text.toUtf8();
    // Qt's bridge reads the length in UTF-16 units; the ATK bridge in bytes.
    const gint length = static_cast<gint>(toolkit_ == "Qt" ? text.size() : utf8.size());
    GError* error = nullptr;
    const gboolean ok =
        atspi_editable_text_insert_text(editable_.ptr, static_cast<gint>(position), utf8.constData(), length, &error);
    if (error || !ok) return std::unexpected(failureOf(error, "InsertText refused"));
    return {};
  }

  std::expected<void, DesktopFailure> setCaret(std::int64_t offset) override {
    if (!text_) return std::unexpected(DesktopFailure{0, "no text"});
    GError* error = nullptr;
    const gboolean ok = atspi_text_set_caret_offset(text_.ptr, static_cast<gint>(offset), &error);
    if (error || !ok) return std::unexpected(failureOf(error, "SetCaretOffset refused"));
    return {};
  }

  std::expected<void, DesktopFailure> setSelection(std::int64_t start, std::int64_t end) override {
    if (!text_) return std::unexpected(DesktopFailure{0, "no text"});
    GError* error = nullptr;
    const gint n = atspi_text_get_n_selections(text_.ptr, &error);
    if (error) return std::unexpected(failureOf(error, "GetNSelections failed"));
    // Changing selection 0 needs one to exist, so a field without any gets a new one.
    const gboolean ok =
        n > 0 ? atspi_text_set_selection(text_.ptr, 0, static_cast<gint>(start), static_cast<gint>(end), &error)
              : atspi_text_add_selection(text_.ptr, static_cast<gint>(start), static_cast<gint>(end), &error);
    if (error || !ok) return std::unexpected(failureOf(error, "SetSelection refused"));
    return {};
  }

  std::expected<void, DesktopFailure> setTextContents(const QString& text) override {
    if (!editable_) return std::unexpected(DesktopFailure{0, "no editable text"});
    GError* error = nullptr;
    // The temporary byte array lives until the whole statement ends, so the pointer stays valid
    // during the call.
    const gboolean ok = atspi_editable_text_set_text_contents(editable_.ptr, text.toUtf8().constData(), &error);
    if (error || !ok) return std::unexpected(failureOf(error, "SetTextContents refused"));
    return {};
  }

  bool grabFocus() override {
    if (!component_) return false;
    GError* error = nullptr;
    const gboolean ok = atspi_component_grab_focus(component_.ptr, &error);
    // The caller only learns yes or no, so the error is freed without being read.
    if (error) g_error_free(error);
    return ok;
  }

  std::optional<DesktopRect> characterExtents(std::int64_t offset) override {
    if (!text_) return std::nullopt;
    GError* error = nullptr;
    AtspiRect* r =
        atspi_text_get_character_extents(text_.ptr, static_cast<gint>(offset), ATSPI_COORD_TYPE_SCREEN, &error);
    return fromWindow(takeRect(r, error));
  }

  std::optional<DesktopRect> extents() override {
    if (!component_) return std::nullopt;
    GError* error = nullptr;
    AtspiRect* r = atspi_component_get_extents(component_.ptr, ATSPI_COORD_TYPE_SCREEN, &error);
    auto rect = takeRect(r, error);
    // Stricter than `takeRect`, which lets a zero width or height through for characters and
    // ranges: an element without any area has no usable place.
    if (rect && (rect->width <= 0 || rect->height <= 0)) return std::nullopt;
    return fromWindow(rect);
  }

  std::optional<DesktopRect> rangeExtents(std::int64_t start, std::int64_t end) override {
    if (!text_) return std::nullopt;
    GError* error = nullptr;
    AtspiRect* r = atspi_text_get_range_extents(text_.ptr, static_cast<gint>(start), static_cast<gint>(end),
                                                ATSPI_COORD_TYPE_SCREEN, &error);
    return fromWindow(takeRect(r, error));
  }

 private:
  // Moves the corner and leaves the size alone: a place at 130, 90 with the origin at 100, 50
  // becomes 30, 40. Without an origin the rectangle passes unchanged.
  std::optional<DesktopRect> fromWindow(std::optional<DesktopRect> rect) const {
    if (rect && windowOrigin_) {
      rect->x -= windowOrigin_->x;
      rect->y -= windowOrigin_->y;
    }
    return rect;
  }
  // Takes over both the rectangle and the error and frees them. A null rectangle or a negative
  // size gives nothing.
  static std::optional<DesktopRect> takeRect(AtspiRect* r, GError* error) {
    if (error) g_error_free(error);
    if (!r) return std::nullopt;
    const DesktopRect rect{double(r->x), double(r->y), double(r->width), double(r->height)};
    g_free(r);
    if (rect.width < 0 || rect.height < 0) return std::nullopt;
    return rect;
  }

  GObjectRef<AtspiAccessible> accessible_;
  GObjectRef<AtspiText> text_;
  GObjectRef<AtspiEditableText> editable_;
  GObjectRef<AtspiComponent> component_;
  std::optional<DesktopRect> windowOrigin_;
  // Kept because `insertText` needs it to choose how the length is counted.
  std::string toolkit_;
  OffsetUnit unit_ = OffsetUnit::codePoint;
};

}  // namespace

AtspiFocusedText::AtspiFocusedText(IWindows& windows)
    : windows_(windows), windowCoordinates_(windows.placesAreWindowRelative()) {}

bool AtspiFocusedText::busAvailable() {
  return parly::desktop::atspi_ready();
}

std::expected<std::shared_ptr<ITextElement>, DesktopFailure> AtspiFocusedText::focusedElement() {
  if (!parly::desktop::atspi_ready()) return std::unexpected(DesktopFailure{0, "accessibility bus unavailable"});
  const auto active = windows_.activeWindow();
  if (!active || !active->pid) return std::unexpected(DesktopFailure{0, "no active window with a process"});
  // The bus calls below block until the application answers, so our own process is turned away
  // before any of them is made.
  if (*active->pid == static_cast<std::int32_t>(::getpid())) {
    return std::unexpected(DesktopFailure{0, "the active window is our own"});
  }
  GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return std::unexpected(DesktopFailure{0, "no accessibility desktop"});
  GError* error = nullptr;
  const int apps = atspi_accessible_get_child_count(desktop.ptr, &error);
  if (error) return std::unexpected(failureOf(error, "desktop unreadable"));
  for (int i = 0; i < apps; ++i) {
    GObjectRef<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.ptr, i, nullptr));
    // An application that cannot be fetched is passed over and does not end the search.
    if (!app) continue;
    // The first application with the window's process id decides: the loop returns below whether
    // or not it has a focused object.
    if (static_cast<std::int32_t>(atspi_accessible_get_process_id(app.ptr, nullptr)) != *active->pid) continue;
    const std::string toolkit = takeString(atspi_accessible_get_toolkit_name(app.ptr, nullptr));
    // Filled only when window coordinates are wanted; otherwise it stays null and no window is
    // looked at.
    AtspiAccessible* in = nullptr;
    if (AtspiAccessible* found =
            parly::desktop::focused_in_application(app.ptr, {}, windowCoordinates_ ? &in : nullptr)) {
      // Takes over the window's reference, so it is released on leaving this block.
      GObjectRef<AtspiAccessible> window(in);
      // On Wayland the application gives its places from wherever it believes its window is
      // (Qt: its output's corner, GTK: nowhere); taken from its window's own corner, they are
      // the window's own coordinates whatever the toolkit.
      std::optional<DesktopRect> origin;
      if (windowCoordinates_) {
        GObjectRef<AtspiComponent> frame(atspi_accessible_get_component_iface(window.ptr));
        GError* failed = nullptr;
        AtspiRect* r = frame ? atspi_component_get_extents(frame.ptr, ATSPI_COORD_TYPE_SCREEN, &failed) : nullptr;
        if (failed) g_error_free(failed);
        // If the window gives no rectangle the origin is 0, 0 and places stay as reported. Only
        // the corner is used, hence the zero size.
        origin = DesktopRect{r ? double(r->x) : 0.0, r ? double(r->y) : 0.0, 0, 0};
        if (r) g_free(r);
        // Where the compositor tells where the window is, the places become the output's.
        if (const auto corner = windows_.activeWindowOrigin()) {
          // The origin is subtracted from places later, so taking the corner off here adds it
          // there. With origin x 100 and corner x 40 it becomes 60, and a place at 130 ends at 70:
          // 30 inside the window plus 40.
          origin->x -= corner->x;
          origin->y -= corner->y;
        }
      }
      // The element takes over the reference to `found`, which is why it is not wrapped or
      // released here.
      return std::make_shared<AtspiTextElement>(found, toolkit, origin);
    }
    return std::unexpected(DesktopFailure{0, "no focused object"});
  }
  return std::unexpected(DesktopFailure{0, "application not on the accessibility bus"});
}

}  // namespace parly::platform
