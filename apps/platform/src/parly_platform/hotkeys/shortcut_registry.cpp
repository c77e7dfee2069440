// The in-memory registry. A shortcut fires at the release of its key when the key was pressed with
// exactly the shortcut's relevant modifiers; the modifiers at the release do not matter.
#include "parly_platform/hotkeys/shortcut_registry.h"

#include <algorithm>

#include "parly_platform/hotkeys/key_codes.h"

namespace parly::platform {
namespace {

// The modifiers that decide a match. Bits outside these five, such as the device-side ones, are
// masked off both sides, so a Command shortcut matches whichever Command key is held.
constexpr std::uint32_t kRelevantMask =
    kCarbonCommandBit | kCarbonShiftBit | kCarbonOptionBit | kCarbonControlBit | kCarbonFunctionBit;

}  // namespace

ShortcutRegistry::ShortcutRegistry(IRawKeyEvents* rawKeys) : rawKeys_(rawKeys) {}

// The listener captures this, so it must be gone before the registry is; rawKeys_ therefore has to
// outlive the registry.
ShortcutRegistry::~ShortcutRegistry() {
  if (rawKeys_ && listener_) rawKeys_->removeListener(*listener_);
}

void ShortcutRegistry::setShortcut(const std::string& name, std::optional<RecordedShortcut> shortcut) {
  if (shortcut) {
    shortcuts_[name] = *shortcut;
  } else {
    shortcuts_.erase(name);
  }
}

std::optional<RecordedShortcut> ShortcutRegistry::shortcut(const std::string& name) const {
  auto it = shortcuts_.find(name);
  if (it == shortcuts_.end()) return std::nullopt;
  return it->second;
}

void ShortcutRegistry::reset(const std::vector<std::string>& names) {
  for (const auto& n : names) shortcuts_.erase(n);
}

void ShortcutRegistry::disable(const std::vector<std::string>& names) {
  for (const auto& n : names) disabled_[n] = true;
}

// Handlers add up under a name and run in the order they were added. No shortcut needs to be
// stored yet, since names are matched only when a key is pressed.
void ShortcutRegistry::addKeyUpHandler(const std::string& name, std::function<void()> handler) {
  handlers_[name].push_back(std::move(handler));
  disabled_.erase(name);
  updateListening();
}

void ShortcutRegistry::removeHandlers(const std::string& name) {
  handlers_.erase(name);
  updateListening();
}

// Brings the raw key subscription in line with handlers_: one listener while at least one name has
// handlers, none otherwise. If addListener fails, listener_ stays empty and the next handler
// change tries again.
void ShortcutRegistry::updateListening() {
  if (!rawKeys_) return;
  if (!handlers_.empty() && !listener_) {
    auto id = rawKeys_->addListener([this](const RawKeyEvent& e) { handleKeyEvent(e); });
    if (id) listener_ = *id;
  } else if (handlers_.empty() && listener_) {
    rawKeys_->removeListener(*listener_);
    listener_.reset();
  }
}

void ShortcutRegistry::handleKeyEvent(const RawKeyEvent& event) {
  if (!event.carbonKeyCode) return;
  const std::int64_t key = *event.carbonKeyCode;
  if (event.direction == RawKeyDirection::press) {
    if (pressed_.contains(key)) return;  // a repeat
    std::vector<std::string> names;
    for (const auto& [name, sc] : shortcuts_) {
      // The match is exact: a shortcut with Command alone is not met by Command and Shift, and one
      // without modifiers needs all five bits clear.
      if (sc.carbonKeyCode == key && (sc.carbonModifiers & kRelevantMask) == (event.modifierWord & kRelevantMask)) {
        names.push_back(name);
      }
    }
    if (!names.empty()) pressed_[key] = std::move(names);
    return;
  }
  auto it = pressed_.find(key);
  if (it == pressed_.end()) return;
  // The names are moved out and the entry erased before any handler runs, so a handler that feeds
  // in another key event finds this key already released.
  const auto names = std::move(it->second);
  pressed_.erase(it);
  for (const auto& name : names) {
    // Checked at the release and anew for each name, so a handler that disables or removes a later
    // name keeps that name from firing in the same pass.
    if (disabled_.contains(name)) continue;
    auto h = handlers_.find(name);
    if (h == handlers_.end()) continue;
    // A handler may change the registry: call copies.
    const auto calls = h->second;
    for (const auto& call : calls) call();
  }
}

}  // namespace parly::platform
