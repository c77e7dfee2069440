/*
 * Exercises the registry first as a plain store of shortcuts by name, then as a matcher that turns
 * raw key events into handler calls. The store needs no event source; the matcher gets a fake one,
 * declared before the registry so that it is destroyed after it. A shortcut and its handler meet
 * only through their shared name.
 */
#include "parly_platform/hotkeys/shortcut_registry.h"

#include <gtest/gtest.h>

#include "parly_platform/fake/fake_hotkeys.h"

namespace parly::platform {
namespace {

RawKeyEvent key(RawKeyDirection d, std::int64_t code, std::uint32_t word) {
  RawKeyEvent e;
  e.direction = d;
  e.carbonKeyCode = code;
  e.modifierWord = word;
  return e;
}

TEST(ShortcutRegistryTest, StoresSetsAndResetsByName) {
  ShortcutRegistry registry;
  EXPECT_FALSE(registry.shortcut("toggleTranscription"));
  registry.setShortcut("toggleTranscription", RecordedShortcut{40, 0x1800});
  registry.setShortcut("transcriptionShortcut.b", RecordedShortcut{1, 0x100});
  EXPECT_EQ(registry.shortcut("toggleTranscription"), (RecordedShortcut{40, 0x1800}));
  registry.reset({"toggleTranscription"});
  EXPECT_FALSE(registry.shortcut("toggleTranscription"));
  EXPECT_TRUE(registry.shortcut("transcriptionShortcut.b"));
  // Storing nullopt clears the entry, just as reset does for a listed name.
  registry.setShortcut("transcriptionShortcut.b", std::nullopt);
  EXPECT_FALSE(registry.shortcut("transcriptionShortcut.b"));
}

TEST(ShortcutRegistryTest, KeyUpHandlersRunFromRawKeysAtTheRelease) {
  FakeRawKeyEvents raw;
  ShortcutRegistry registry(&raw);
  registry.setShortcut("n", RecordedShortcut{40, 0x1800});
  int fired = 0;
  // A stored shortcut alone does not listen; the first handler does.
  EXPECT_EQ(raw.listenerCount(), 0u);
  registry.addKeyUpHandler("n", [&] { ++fired; });
  EXPECT_EQ(raw.listenerCount(), 1u);

  // 0x1801 is 0x1800 plus a low bit and still matches; 0x1A00 below adds 0x200 and does not.
  raw.send(key(RawKeyDirection::press, 40, 0x1801));
  raw.send(key(RawKeyDirection::press, 40, 0x1801));  // a repeat
  EXPECT_EQ(fired, 0);
  // The match was made at the press, so a modifier word of 0 here still fires.
  raw.send(key(RawKeyDirection::release, 40, 0));  // modifiers already let go
  EXPECT_EQ(fired, 1);

  // Other modifiers at the press: no trigger.
  raw.send(key(RawKeyDirection::press, 40, 0x1A00));
  raw.send(key(RawKeyDirection::release, 40, 0x1A00));
  EXPECT_EQ(fired, 1);

  // The next press matches 0x1800 exactly, so only the disabling keeps the count at 1.
  registry.disable({"n"});
  raw.send(key(RawKeyDirection::press, 40, 0x1800));
  raw.send(key(RawKeyDirection::release, 40, 0x1800));
  EXPECT_EQ(fired, 1);

  registry.removeHandlers("n");
  EXPECT_EQ(raw.listenerCount(), 0u);
}

}  // namespace
}  // namespace parly::platform
