// The global keyboard-shortcut registry: named shortcuts without a default, each a recorded pair
// (Carbon key code, Carbon modifiers), and key-up handlers per name. It lives in memory; the
// settings file is the lasting store and the application copies its saved shortcuts in at every
// start and reload. It never takes a key from the focused application: its handlers run from the
// raw key events, so its shortcuts also reach the focused window.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "parly_platform/hotkeys/raw_key_events.h"

namespace parly::platform {

struct RecordedShortcut {
  std::int64_t carbonKeyCode = 0;
  std::uint32_t carbonModifiers = 0;
  friend bool operator==(const RecordedShortcut&, const RecordedShortcut&) = default;
};

class IShortcutRegistry {
 public:
  virtual ~IShortcutRegistry() = default;
  // Nothing clears the stored shortcut of the name.
  virtual void setShortcut(const std::string& name, std::optional<RecordedShortcut> shortcut) = 0;
  virtual std::optional<RecordedShortcut> shortcut(const std::string& name) const = 0;
  virtual void reset(const std::vector<std::string>& names) = 0;
  // A disabled name keeps its shortcut but calls no handler until a handler is added for it again.
  virtual void disable(const std::vector<std::string>& names) = 0;
  virtual void addKeyUpHandler(const std::string& name, std::function<void()> handler) = 0;
  virtual void removeHandlers(const std::string& name) = 0;
};

class ShortcutRegistry final : public IShortcutRegistry {
 public:
  // Without raw key events (or when they are unavailable) the registry only stores shortcuts.
  explicit ShortcutRegistry(IRawKeyEvents* rawKeys = nullptr);
  ~ShortcutRegistry() override;
  ShortcutRegistry(const ShortcutRegistry&) = delete;
  ShortcutRegistry& operator=(const ShortcutRegistry&) = delete;

  void setShortcut(const std::string& name, std::optional<RecordedShortcut> shortcut) override;
  std::optional<RecordedShortcut> shortcut(const std::string& name) const override;
  void reset(const std::vector<std::string>& names) override;
  void disable(const std::vector<std::string>& names) override;
  void addKeyUpHandler(const std::string& name, std::function<void()> handler) override;
  void removeHandlers(const std::string& name) override;

  // One key event; the raw key stream calls it, tests may too.
  void handleKeyEvent(const RawKeyEvent& event);

 private:
  void updateListening();

  IRawKeyEvents* rawKeys_;
  std::optional<RawKeyListenerId> listener_;
  std::map<std::string, RecordedShortcut> shortcuts_;
  std::map<std::string, std::vector<std::function<void()>>> handlers_;
  std::map<std::string, bool> disabled_;
  // Keys whose press matched a shortcut, with the names they matched, until their release.
  std::map<std::int64_t, std::vector<std::string>> pressed_;
};

}  // namespace parly::platform
