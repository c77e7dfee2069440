// The built Parly program on a desktop without a tray (the private desktop has a window manager but
// no tray host): its rows live in the small "Parly" window, and closing that window through the
// window manager, as its title bar's close button does, quits the program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "parly_app_testing/desktop_session.h"
#include "parly_app_testing/temp_home.h"
#include "parly_app_testing/wait.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The managed window of the process titled `title`, or none.
Window managedWindowOf(pid_t pid, const std::string& title) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
  const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  const Atom nameAtom = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const auto property = [&](Window w, Atom name, Atom type, long length) {
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned char> out;
    if (XGetWindowProperty(display, w, name, 0, length, False, type, &actual, &format, &items, &after, &data) ==
            Success &&
        data) {
      const std::size_t bytes = format == 32 ? items * sizeof(long) : items * static_cast<std::size_t>(format / 8);
      out.assign(data, data + bytes);
    }
    if (data) XFree(data);
    return out;
  };
  Window found = 0;
  const auto clients = property(DefaultRootWindow(display), clientList, XA_WINDOW, 1024);
  for (std::size_t i = 0; i + sizeof(long) <= clients.size() && !found; i += sizeof(long)) {
    const Window w = static_cast<Window>(*reinterpret_cast<const long*>(clients.data() + i));
    const auto p = property(w, pidAtom, XA_CARDINAL, 1);
    if (p.size() < sizeof(long) || static_cast<pid_t>(*reinterpret_cast<const long*>(p.data())) != pid) continue;
    const auto name = property(w, nameAtom, utf8, 256);
    if (std::string(name.begin(), name.end()) == title) found = w;
  }
  XCloseDisplay(display);
  return found;
}

// Asks the window manager to close the window, as the close button of its title bar does.
bool closeThroughWindowManager(Window window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // a pager or the like: the user's own request
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

TEST(ParlyWithoutATray, ClosingTheSmallWindowQuitsTheProgram) {
  if (!parly_app_testing::DesktopSession::shared())
    GTEST_SKIP() << "no desktop session: " << parly_app_testing::DesktopSession::skipReason();
  parly_app_testing::TempHome home;
  home.set("QT_QPA_PLATFORM", "xcb");
  // The server's model downloads reach a loopback port nobody listens on.
  home.set("PARLY_MODEL_MIRROR_URL", "http://127.0.0.1:9/");
  fs::create_directories(home.configHome() / "parly");
  std::ofstream(home.configHome() / "parly" / "config.json")
      << R"({"onboarding": {"completed": true}, "updates": {"auto_check": false}})";
  // A bundle folder of its own, so the start-up sweep of companion programs ends only its own.
  const auto bundle = home.root() / "bundle";
  fs::create_directories(bundle);
  for (const char* program : {"Parly", "parly-serve", "parly-cli"})
    fs::copy_file(fs::path(PARLY_APP_BUNDLE_BIN).parent_path() / program, bundle / program);
  const auto log = home.stateHome() / "Parly" / "logs" / "parly-app.log";

  const std::string program = (bundle / "Parly").string();
  const auto output = (home.root() / "output").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  const auto exited = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };

  Window window = 0;
  ASSERT_TRUE(parly_app_testing::waitUntil([&] { return exited() || (window = managedWindowOf(pid, "Parly")) != 0; }))
      << readFile(log) << readFile(output);
  ASSERT_NE(window, 0u) << "Parly ended before its window showed:\n" << readFile(log) << readFile(output);
  EXPECT_NE(readFile(log).find("no system tray available; showing the Parly window"), std::string::npos);

  ASSERT_TRUE(closeThroughWindowManager(window));
  const bool ended = parly_app_testing::waitUntil(exited);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "Parly kept running after its only window closed:\n" << readFile(log);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(readFile(log).find("Parly exiting"), std::string::npos) << readFile(log);
}

}  // namespace
