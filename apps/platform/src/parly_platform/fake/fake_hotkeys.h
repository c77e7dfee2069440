// In-memory stand-ins for the global hot keys and the raw key events: tests register, refuse and
// release combinations and send key events by hand.
#pragma once

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "parly_platform/hotkeys/global_hotkeys.h"
#include "parly_platform/hotkeys/raw_key_events.h"

namespace parly::platform {

class FakeGlobalHotkeys final : public IGlobalHotkeys {
 public:
  struct Registration {
    std::int64_t keyCode;
    std::uint32_t modifiers;
    std::function<void()> onRelease;
  };

  bool available() const override { return available_; }
  std::expected<HotkeyHandle, HotkeyRegistrationError> registerHotkey(std::int64_t keyCode, std::uint32_t modifiers,
                                                                      std::function<void()> onRelease) override {
    ++attempts_;
    if (!available_) return std::unexpected(HotkeyRegistrationError{HotkeyRegistrationError::kNoDisplay});
    if (refused_.contains({keyCode, modifiers})) return std::unexpected(HotkeyRegistrationError{refusalStatus_});
    const HotkeyHandle h = ++last_;
    registrations_.emplace(h, Registration{keyCode, modifiers, std::move(onRelease)});
    return h;
  }
  void unregisterHotkey(HotkeyHandle handle) override { registrations_.erase(handle); }
  void setSuspended(bool suspended) override { suspended_ = suspended; }
  bool suspended() const override { return suspended_; }

  void setAvailable(bool available) { available_ = available; }
  // Another client holds this combination: registering it fails with the status.
  void refuse(std::int64_t keyCode, std::uint32_t modifiers, int status = 10) {
    refused_.insert({keyCode, modifiers});
    refusalStatus_ = status;
  }
  // The user releases the combination; false when nothing is registered for it.
  bool release(std::int64_t keyCode, std::uint32_t modifiers) {
    if (suspended_) return false;
    for (auto& [_, r] : registrations_) {
      if (r.keyCode == keyCode && r.modifiers == modifiers) {
        auto call = r.onRelease;
        call();
        return true;
      }
    }
    return false;
  }
  const std::map<HotkeyHandle, Registration>& registrations() const { return registrations_; }
  int attempts() const { return attempts_; }

 private:
  bool available_ = true;
  bool suspended_ = false;
  int refusalStatus_ = 10;
  int attempts_ = 0;
  HotkeyHandle last_ = 0;
  std::set<std::pair<std::int64_t, std::uint32_t>> refused_;
  std::map<HotkeyHandle, Registration> registrations_;
};

class FakeRawKeyEvents final : public IRawKeyEvents {
 public:
  std::expected<RawKeyListenerId, RawInputUnavailable> addListener(
      std::function<void(const RawKeyEvent&)> listener) override {
    if (unavailable_) return std::unexpected(*unavailable_);
    const RawKeyListenerId id = ++last_;
    listeners_.emplace(id, std::move(listener));
    return id;
  }
  void removeListener(RawKeyListenerId id) override { listeners_.erase(id); }
  void setSuspended(bool suspended) override { suspended_ = suspended; }

  void setUnavailable(std::optional<RawInputUnavailable> reason) { unavailable_ = reason; }
  void send(const RawKeyEvent& event) {
    if (suspended_) return;
    const auto listeners = listeners_;
    for (const auto& [_, l] : listeners) l(event);
  }
  std::size_t listenerCount() const { return listeners_.size(); }

 private:
  std::optional<RawInputUnavailable> unavailable_;
  bool suspended_ = false;
  RawKeyListenerId last_ = 0;
  std::map<RawKeyListenerId, std::function<void(const RawKeyEvent&)>> listeners_;
};

}  // namespace parly::platform
