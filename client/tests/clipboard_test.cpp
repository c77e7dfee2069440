// Clipboard actions with fake xclip, wl-copy and wl-paste on PATH: the command lines, the choice
// of tool, the failure texts and the time bound of every tool run.
#include "hooks/clipboard.h"

#include <gtest/gtest.h>

#include "hooks/hooks.h"
#include "hooks_test_support.h"

namespace hooks {
namespace {

namespace fs = std::filesystem;
using hooks_test::ScopedEnv;
using hooks_test::TempDir;
using Args = std::vector<std::string>;

// Short enough to keep the cases that run out quick, long enough for a loaded machine to start and
// end a shell script well within it.
constexpr auto kShortBound = std::chrono::milliseconds(1500);

// An empty WAYLAND_DISPLAY counts the same as an unset one, so both fall back to xclip. Any name
// picks the Wayland tools.
TEST(ClipboardChoice, ToolByWaylandDisplay) {
  EXPECT_EQ(clipboard_tool_for(nullptr), ClipboardTool::kXclip);
  EXPECT_EQ(clipboard_tool_for(""), ClipboardTool::kXclip);
  EXPECT_EQ(clipboard_tool_for("wayland-0"), ClipboardTool::kWlClipboard);
}

TEST(ClipboardChoice, StashableTypesLeaveOutTheSelectionsOwnTargets) {
  // Besides the selection's own targets, the blank entry, the trailing carriage return and the
  // second UTF8_STRING go away. The rest keep the order of the listing, which matters because the
  // first saved type is the one put back.
  EXPECT_EQ(stashable_types("TIMESTAMP\nTARGETS\nMULTIPLE\nSAVE_TARGETS\nDELETE\nINSERT_SELECTION\nINSERT_PROPERTY\n"
                            "UTF8_STRING\nimage/png\n\nUTF8_STRING\ntext/plain;charset=utf-8\r\n"),
            (Args{"UTF8_STRING", "image/png", "text/plain;charset=utf-8"}));
  EXPECT_TRUE(stashable_types("").empty());
}

// Gives each test its own directory, with bin for the fake tools and calls for what they recorded,
// and an environment with no display at all. Tests that need Wayland set the variable themselves.
class FakeClipboard : public ::testing::Test {
 protected:
  // The fakes come first on PATH, so they win over installed tools, while the old entries stay
  // behind them for commands the scripts call, such as sleep. With both display variables unset, a
  // session picks xclip unless told otherwise.
  FakeClipboard()
      : path_env_("PATH", (dir_.path() / "bin").string() + ":" + std::getenv("PATH")),
        runtime_env_("PARLY_RUNTIME_DIR", (dir_.path() / "run").string()),
        wayland_env_("WAYLAND_DISPLAY", std::nullopt),
        display_env_("DISPLAY", std::nullopt) {
    fs::create_directories(bin());
    fs::create_directories(calls());
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path calls() const { return dir_.path() / "calls"; }
  std::vector<hooks_test::RecordedCall> recorded() const { return hooks_test::recorded_calls(calls()); }
  // The tail is shell code that decides what the fake prints and how it ends. With read_stdin
  // false the fake leaves its input unread, which the cases with a stuck or broken pipe need.
  void fake(const std::string& name, const std::string& tail, bool read_stdin = true) {
    hooks_test::write_recorder(bin(), name, calls(), read_stdin, tail);
  }

  // Must stay the first member: members are built in the order of declaration, and the environment
  // values below are made from its path. They are also destroyed before it.
  TempDir dir_;
  ScopedEnv path_env_;
  ScopedEnv runtime_env_;
  ScopedEnv wayland_env_;
  ScopedEnv display_env_;
};

// The patterns match the end of the joined arguments, so the leading "-selection clipboard" does
// not matter here. text/empty is offered in the listing but has no branch: reading it succeeds
// with no bytes.
const std::string kXclipServes =
    "case \"$*\" in\n"
    "  *'-out -target TARGETS') printf 'TARGETS\\nTIMESTAMP\\nUTF8_STRING\\nimage/png\\nMULTIPLE\\ntext/empty\\n' ;;\n"
    "  *'-out -target UTF8_STRING') printf 'old text' ;;\n"
    "  *'-out -target image/png') printf 'PNG-BYTES' ;;\n"
    "esac\nexit 0\n";

// The four actions make six tool runs: a listing and three reads for the stash, one copy, and one
// restore. The second unstash succeeds without running anything.
TEST_F(FakeClipboard, X11CommandLines) {
  fake("xclip", kXclipServes);
  ClipboardSession session;
  ASSERT_EQ(session.tool(), ClipboardTool::kXclip);
  ASSERT_TRUE(session.execute_builtin("stash", "").has_value());
  ASSERT_TRUE(session.execute_builtin("copy", "new text").has_value());
  ASSERT_TRUE(session.execute_builtin("unstash", "").has_value());
  ASSERT_TRUE(session.execute_builtin("unstash", "").has_value());

  // The first unstash uses up what was saved, so a later one cannot put old content over something
  // newer.
  const auto* saved = std::get_if<NothingSaved>(&session.saved());
  EXPECT_NE(saved, nullptr);
  const auto calls = recorded();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].args, (Args{"-selection", "clipboard", "-out", "-target", "TARGETS"}));
  EXPECT_EQ(calls[1].args, (Args{"-selection", "clipboard", "-out", "-target", "UTF8_STRING"}));
  EXPECT_EQ(calls[2].args, (Args{"-selection", "clipboard", "-out", "-target", "image/png"}));
  // The empty type is still asked for, since only the read shows that it has no data. TARGETS,
  // TIMESTAMP and MULTIPLE from the listing are not read at all.
  EXPECT_EQ(calls[3].args, (Args{"-selection", "clipboard", "-out", "-target", "text/empty"}));
  EXPECT_EQ(calls[4].args, (Args{"-selection", "clipboard", "-in"}));
  EXPECT_EQ(calls[4].stdin_text, "new text");
  EXPECT_EQ(calls[5].args, (Args{"-selection", "clipboard", "-in", "-target", "UTF8_STRING"}))
      << "the first saved type";
  // Only one type goes back: the text is restored, and the image that was saved next to it is not
  // offered again.
  EXPECT_EQ(calls[5].stdin_text, "old text");
}

TEST_F(FakeClipboard, StashKeepsEveryTypeWithDataOnOneItem) {
  fake("xclip", kXclipServes);
  ClipboardSession session;
  ASSERT_TRUE(session.execute_builtin("stash", "").has_value());
  const auto* saved = std::get_if<SavedItems>(&session.saved());
  ASSERT_NE(saved, nullptr);
  ASSERT_EQ(saved->items.size(), 1u);
  // Three types were read but two are kept, as text/empty gave no bytes. Both sit in one item
  // because they are forms of the same content.
  EXPECT_EQ(saved->items[0], (ClipboardItem{{"UTF8_STRING", "old text"}, {"image/png", "PNG-BYTES"}}));
}

TEST_F(FakeClipboard, WaylandCommandLines) {
  // Set before the session is made. No tool is passed in, so the session has to pick the Wayland
  // tools from the environment.
  const ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  fake("wl-copy", "exit 0\n");
  // These patterns have no leading star, so the arguments must match exactly. An extra or
  // reordered one would give no output, and the type would be missing from the stash.
  fake("wl-paste",
       "case \"$*\" in\n"
       "  '--list-types') printf 'text/plain;charset=utf-8\\nimage/png\\n' ;;\n"
       "  '--no-newline --type text/plain;charset=utf-8') printf 'wl old' ;;\n"
       "  '--no-newline --type image/png') printf 'PNG' ;;\n"
       "esac\nexit 0\n");
  ClipboardSession session;
  ASSERT_EQ(session.tool(), ClipboardTool::kWlClipboard);
  ASSERT_TRUE(session.execute_builtin("stash", "").has_value());
  ASSERT_TRUE(session.execute_builtin("copy", "wl new").has_value());
  ASSERT_TRUE(session.execute_builtin("unstash", "").has_value());
  const auto calls = recorded();
  // One listing, two reads, one copy and one restore.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].program, "wl-paste");
  EXPECT_EQ(calls[0].args, (Args{"--list-types"}));
  EXPECT_EQ(calls[1].args, (Args{"--no-newline", "--type", "text/plain;charset=utf-8"}));
  EXPECT_EQ(calls[2].args, (Args{"--no-newline", "--type", "image/png"}));
  EXPECT_EQ(calls[3].program, "wl-copy");
  // The copy names no type and puts the text on standard input, so it does not show up among the
  // arguments. The restore below does name the type it saved.
  EXPECT_TRUE(calls[3].args.empty());
  EXPECT_EQ(calls[3].stdin_text, "wl new");
  EXPECT_EQ(calls[4].program, "wl-copy");
  EXPECT_EQ(calls[4].args, (Args{"--type", "text/plain;charset=utf-8"}));
  EXPECT_EQ(calls[4].stdin_text, "wl old");
}

TEST_F(FakeClipboard, NothingReadableIsSavedAsEmptyAndRestoredByClearing) {
  const ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  fake("wl-copy", "exit 0\n");
  // A listing that fails is not an error of the stash: it is taken to mean that there was nothing
  // on the clipboard.
  fake("wl-paste", "exit 1\n");
  ClipboardSession session;
  ASSERT_TRUE(session.execute_builtin("stash", "").has_value());
  // Saved as empty is a state of its own, apart from nothing saved: it makes the unstash clear the
  // clipboard, where nothing saved would make it do nothing.
  EXPECT_TRUE(std::holds_alternative<SavedEmptyClipboard>(session.saved()));
  ASSERT_TRUE(session.execute_builtin("unstash", "").has_value());
  const auto calls = recorded();
  // The failed listing and the clearing. With no types listed there is nothing to read in between.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].program, "wl-copy");
  EXPECT_EQ(calls[1].args, (Args{"--clear"}));

  // No tool at all: still an empty clipboard, never an error.
  const ScopedEnv no_tools("PATH", (dir_.path() / "nothing").string());
  // WAYLAND_DISPLAY is still set here, so this session looks for wl-paste in a directory that
  // holds no tools.
  ClipboardSession bare;
  ASSERT_TRUE(bare.execute_builtin("stash", "").has_value());
  EXPECT_TRUE(std::holds_alternative<SavedEmptyClipboard>(bare.saved()));
}

TEST_F(FakeClipboard, CopyFailureTexts) {
  // One MiB is far more than a pipe holds by default on Linux, so the write cannot finish unless
  // the tool reads. The one-letter transcript of the other rows fits at once and leaves only the
  // exit to fail.
  const std::string big(1 << 20, 'x');
  struct Case {
    std::string name;
    // No value leaves the variable unset, which picks xclip. A name picks wl-copy.
    std::optional<std::string> wayland;
    // Empty means that no fake is written, so starting the tool fails.
    std::string program;
    std::string tail;
    bool reads_stdin;
    std::string transcript;
    std::string error;
  };
  // The scripts use exec so that sleep takes the place of the shell, and the process the session
  // started is the one that hangs. The 1500 ms in the expected text is kShortBound and has to
  // change along with it.
  const std::vector<Case> cases = {
      {"no xclip", std::nullopt, "", "", true, "t",
       "failed launching xclip: No such file or directory (os error 2); check that xclip is installed"},
      {"no wl-copy", "wayland-1", "", "", true, "t",
       "failed launching wl-copy: No such file or directory (os error 2); check that wl-copy is installed"},
      {"xclip fails", std::nullopt, "xclip", "exit 1\n", true, "t", "xclip failed with status 1"},
      {"wl-copy fails", "wayland-1", "wl-copy", "exit 4\n", true, "t", "wl-copy failed with status 4"},
      {"killed", std::nullopt, "xclip", "kill -9 $$\n", true, "t", "xclip failed with status signal 9"},
      {"never exits", std::nullopt, "xclip", "exec sleep 30\n", true, "t",
       "failed waiting for xclip: xclip did not exit within 1500 ms"},
      {"never reads", std::nullopt, "xclip", "exec sleep 30\n", false, big,
       "failed writing clipboard payload: the reader took no more input in time"},
      {"leaves without reading", std::nullopt, "xclip", "exit 0\n", false, big,
       "failed writing clipboard payload: Broken pipe (os error 32)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the fake of the row before, which a row without a program would otherwise find and
    // run.
    fs::remove_all(bin());
    fs::create_directories(bin());
    if (!c.program.empty()) fake(c.program, c.tail, c.reads_stdin);
    const ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    // Without a fake, nothing on PATH at all: xclip and wl-copy are installed on this machine.
    const ScopedEnv only_fakes("PATH", c.program.empty() ? bin().string() : bin().string() + ":/bin:/usr/bin");
    // Uses the short bound, since two rows wait until it runs out. The tool comes from the
    // variable this row has just set, so it has to be read after that.
    ClipboardSession session(clipboard_tool_for(std::getenv("WAYLAND_DISPLAY")), kShortBound);
    const auto copied = session.execute_builtin("copy", c.transcript);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().chain(), c.error);
  }
}

// A tool that cannot start is logged under the hook's name with what to do, never with the words.
TEST_F(FakeClipboard, AToolThatCannotStartIsLoggedUnderTheHooksName) {
  // The stash needs a working tool, so that the unstash further down has something to put back and
  // really tries to start xclip.
  fake("xclip", kXclipServes);
  ClipboardSession session;
  session.set_hook_name("transcribe.stop_insert");
  ASSERT_TRUE(session.execute_builtin("stash", "").has_value());
  {
    const ScopedEnv no_tools("PATH", (dir_.path() / "nothing").string());
    // Unlike the copy after it, a failed restore is only logged.
    ASSERT_TRUE(session.execute_builtin("unstash", "").has_value()) << "an unstash never fails the run";
    const auto copied = session.execute_builtin("copy", "secret words");
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().chain(),
              "failed launching xclip: No such file or directory (os error 2); check that xclip is installed");
  }
  // The log lies in the directory that the fixture put into PARLY_RUNTIME_DIR.
  const std::string log = hooks_test::read_file(dir_.path() / "run" / "hooks.log");
  // The search starts at the closing bracket, so whatever stands before it in the entry plays no
  // part.
  EXPECT_NE(log.find("] transcribe.stop_insert hook failed: unstash could not run xclip to put the saved clipboard "
                     "back: No such file or directory (os error 2); check that xclip is installed (the clipboard was "
                     "not put back)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] transcribe.stop_insert hook failed: failed launching xclip: No such file or directory (os "
                     "error 2); check that xclip is installed\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << "no transcript text in the log";
  EXPECT_EQ(log.find("old text"), std::string::npos) << "nor the clipboard's";
}

TEST_F(FakeClipboard, OwnerThatNeverAnswersCountsAsNoData) {
  // The first read prints something and then hangs. The piece that did arrive must be dropped, as
  // half of a type is not what was on the clipboard.
  fake("xclip",
       "case \"$*\" in\n"
       "  *'-target TARGETS') printf 'UTF8_STRING\\nimage/png\\n' ;;\n"
       "  *'-target UTF8_STRING') printf 'partial'; exec sleep 30 ;;\n"
       "  *) exec sleep 30 ;;\n"
       "esac\n");
  ClipboardSession session(ClipboardTool::kXclip, kShortBound);
  ASSERT_TRUE(session.execute_builtin("stash", "").has_value());
  // No read finished, so the result is the same as for an empty clipboard, and the stash itself
  // still succeeds.
  EXPECT_TRUE(std::holds_alternative<SavedEmptyClipboard>(session.saved()));
  // The listing and the first read; the first read used up the stash's one budget, so the second
  // type is never asked for.
  EXPECT_EQ(recorded().size(), 2u);
}

// Many types whose owner never answers: the stash still runs out once, after the first read,
// instead of once per type.
TEST_F(FakeClipboard, AStashHasOneBudgetForAllItsReads) {
  // With a bound of 1500 ms for each read, these six types would hold the run for about 9 seconds.
  // With one budget for all of them it is about 1.5 seconds.
  fake("xclip",
       "case \"$*\" in\n"
       "  *'-target TARGETS') printf 'a/1\\nb/2\\nc/3\\nd/4\\ne/5\\nf/6\\n' ;;\n"
       "  *) exec sleep 30 ;;\n"
       "esac\n");
  ClipboardSession session(ClipboardTool::kXclip, kShortBound);
  ASSERT_TRUE(session.execute_builtin("stash", "").has_value());
  EXPECT_TRUE(std::holds_alternative<SavedEmptyClipboard>(session.saved()));
  const auto calls = recorded();
  // The listing and the read of a/1, which spends the whole budget. b/2 to f/6 are not asked for.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, (Args{"-selection", "clipboard", "-out", "-target", "a/1"}));
}

// A plain name is joined to the runtime directory, and an absolute name is used as it stands, even
// with no runtime directory. With an unset or empty name, or a plain name and no absolute
// directory to join it to, there is no path.
TEST(ClipboardChoice, WaylandSocketPath) {
  EXPECT_EQ(wayland_socket_path(nullptr, "/run/user/1"), std::nullopt);
  EXPECT_EQ(wayland_socket_path("", "/run/user/1"), std::nullopt);
  EXPECT_EQ(wayland_socket_path("wayland-0", "/run/user/1"), "/run/user/1/wayland-0");
  EXPECT_EQ(wayland_socket_path("/tmp/w/wayland-1", nullptr), "/tmp/w/wayland-1");
  EXPECT_EQ(wayland_socket_path("wayland-0", nullptr), std::nullopt);
  EXPECT_EQ(wayland_socket_path("wayland-0", "relative"), std::nullopt);
}

// A headless session (no X display, no Wayland socket): the clipboard actions are skipped with a
// notice in hooks.log, the tools never run, and the other actions still do.
TEST_F(FakeClipboard, WithoutADisplayClipboardActionsAreSkippedWithANotice) {
  // This fake would record its run, so the single call counted below proves that xclip was not
  // started.
  fake("xclip", "exit 1\n");
  // An action that is not a built-in name runs as a program from PATH. It stands last in the list
  // to show that the skipped actions do not end the run.
  hooks_test::write_recorder(bin(), "after", calls(), false);
  const auto result = execute_actions("transcribe.stop", std::nullopt, "words", {"stash", "copy", "paste", "after"});
  // A skipped action counts as success, in contrast to a paste that is tried and fails.
  ASSERT_TRUE(result.has_value()) << result.error().chain();
  const auto calls = recorded();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "after");
  const std::string log = hooks_test::read_file(dir_.path() / "run" / "hooks.log");
  EXPECT_NE(log.find("parly hooks: copy skipped: no X display or Wayland socket is reachable"), std::string::npos)
      << log;
  EXPECT_NE(log.find("parly hooks: paste skipped"), std::string::npos) << log;
  // The transcript handed to the run is "words", so the notices must not repeat what would have
  // been copied.
  EXPECT_EQ(log.find("words"), std::string::npos) << "no transcript in the log";
}

TEST_F(FakeClipboard, PasteNeedsAnX11DisplayWithXTest) {
  // The session is used directly, without execute_actions. There the missing display would only
  // skip the paste; here it comes back as an error.
  ClipboardSession session(ClipboardTool::kXclip);
  const auto pasted = session.execute_builtin("paste", "");
  ASSERT_FALSE(pasted.has_value());
  EXPECT_EQ(pasted.error().chain(), "paste needs an X11 display with the XTest extension");
}

// A compositor that never answers cannot hold the run: the paste's wait for it is bounded, and the
// failed paste ends the run before the restore.
TEST_F(FakeClipboard, PasteOnWaylandFailsTheRunBeforeTheRestore) {
  // A Wayland socket the run can see (nothing ever accepts on it; the fake tools never connect).
  const ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.path().string());
  // The socket lies where the runtime directory and the display name together point, so the
  // session does not count as headless. A client can connect to a listening socket that is not
  // accepted from, and then waits for a reply.
  const hooks_test::ListeningSocket socket(dir_.path() / "wayland-0");
  const ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  fake("wl-copy", "exit 0\n");
  fake("wl-paste",
       "case \"$*\" in\n"
       "  '--list-types') printf 'text/plain\\n' ;;\n"
       "  *) printf 'before' ;;\n"
       "esac\n");
  const auto result = execute_actions("transcribe.stop", std::nullopt, "words", {"stash", "copy", "paste", "unstash"});
  ASSERT_FALSE(result.has_value());
  // The part before the colon says what the paste needs, and the part after it why this attempt
  // failed.
  EXPECT_EQ(result.error().chain(),
            "paste needs a Wayland compositor with a virtual keyboard: the Wayland compositor did not answer");
  const auto calls = recorded();
  ASSERT_EQ(calls.size(), 3u) << "list, read, copy; no restore";
  EXPECT_EQ(calls[2].program, "wl-copy");
  // The transcript was copied before the paste failed. With the restore left out it stays on the
  // clipboard, so the user can still paste it by hand.
  EXPECT_EQ(calls[2].stdin_text, "words");
  const std::string log = hooks_test::read_file(dir_.path() / "run" / "hooks.log");
  EXPECT_NE(log.find("paste skipped: the Wayland compositor did not answer; the transcript stays on the clipboard"),
            std::string::npos)
      << log;
}

// The class string holds two words, and one known name among them is enough, as in
// "gnome-terminal-server Gnome-terminal".
TEST(TerminalWindowClass, EitherPartOfTheClassNamesATerminal) {
  for (const char* c : {"xterm XTerm", "gnome-terminal-server Gnome-terminal", "konsole konsole", "kitty kitty",
                        "Alacritty Alacritty", "urxvt URxvt", "st-256color st-256color", "foot foot"}) {
    EXPECT_TRUE(is_terminal_window_class(c)) << c;
  }
  // Names are matched as whole words and not by their beginning: "xtermish Xtermish" starts like
  // xterm but is no terminal. An empty class is none either.
  for (const char* c : {"", "gedit Gedit", "firefox firefox", "xtermish Xtermish", "code Code"}) {
    EXPECT_FALSE(is_terminal_window_class(c)) << c;
  }
}

// The copies of the transcript before and after are what counts: one before and one after is not
// found, one before and two after is confirmed.
TEST(PasteCheck, TheTranscriptMustShowUpInTheFieldOnceMoreThanBefore) {
  using Text = std::optional<std::string>;
  struct Case {
    // No value means that the field's text could not be had, which differs from an empty field.
    // Missing before, it counts as no copies; missing after, it gives kNoText whatever stood there
    // before.
    Text before;
    Text after;
    std::string transcript;
    PasteCheck expected;
  };
  // A part of the transcript is not enough: "note: we need" is not found. An empty transcript is
  // confirmed even in an empty field.
  const Case cases[] = {
      {"note: ", "note: we need water", "we need water", PasteCheck::kConfirmed},
      {std::nullopt, "we need water", "we need water", PasteCheck::kConfirmed},
      {"note: ", std::nullopt, "we need water", PasteCheck::kNoText},
      {std::nullopt, std::nullopt, "we need water", PasteCheck::kNoText},
      {"note: ", "note: ", "we need water", PasteCheck::kNotFound},
      {"note: ", "note: we need", "we need water", PasteCheck::kNotFound},
      // Already there before the paste: only a second copy shows it landed.
      {"we need water", "we need water", "we need water", PasteCheck::kNotFound},
      {"we need water", "we need water we need water", "we need water", PasteCheck::kConfirmed},
      {"", "", "", PasteCheck::kConfirmed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_paste(c.before, c.after, c.transcript), c.expected)
        << c.before.value_or("<none>") << " | " << c.after.value_or("<none>");
  }
}

}  // namespace
}  // namespace hooks

namespace hooks {
namespace {

TEST(PasteSpacing, TheFieldsTextAroundTheCaretGivesTheBlanks) {
  // The caret counts characters and not bytes. The é takes two bytes in UTF-8, so the five
  // characters before the caret are six bytes, and a cut at byte 5 would lose the o.
  EXPECT_EQ(split_at_caret("héllo world", 5), (std::pair<std::string, std::string>{"héllo", " world"}));
  // With no caret, or one past the end as in the next check, all the text counts as standing
  // before it, as if the caret were at the end.
  EXPECT_EQ(split_at_caret("abc", std::nullopt), (std::pair<std::string, std::string>{"abc", ""}));
  EXPECT_EQ(split_at_caret("abc", 9), (std::pair<std::string, std::string>{"abc", ""}));
  struct Case {
    // The text on either side of the caret, the transcript, and what should be pasted between
    // them.
    std::string_view before, transcript, after, pasted;
  };
  // A blank goes in front when the text before ends without one, and behind when a word follows
  // directly: "look at this " and "home" turn "picture" into "picture ". An empty field, a blank
  // already there, or a transcript that starts with a comma adds none.
  const Case cases[] = {
      {"We went home.", "look at this", "", " look at this"},
      {"Hello,", "look", "", " look"},
      {"hello", "look at this picture", "", " look at this picture"},
      {"look at this ", "picture", "home", "picture "},
      {"", "look", "", "look"},
      {"hello ", "look", " there", "look"},
      {"say", ", then", "", ", then"},
  };
  for (const Case& c : cases) EXPECT_EQ(spaced_for_paste(c.before, c.transcript, c.after), c.pasted) << c.before;
  EXPECT_TRUE(is_xterm_window_class("xterm XTerm"));
  EXPECT_TRUE(is_xterm_window_class("uxterm UXTerm"));
  // Narrower than the check for terminals in general: a class that only contains the word terminal
  // does not count as xterm.
  EXPECT_FALSE(is_xterm_window_class("xfce4-terminal Xfce4-terminal"));
}

}  // namespace
}  // namespace hooks
