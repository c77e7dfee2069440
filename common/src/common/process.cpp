// /proc readings for the process probes.
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace parly::common {
namespace fs = std::filesystem;

namespace {

// Answers whether a process lives and what it runs by reading its /proc entries afresh on each
// call. process_snapshot gathers state, command words and owner; process_runs_program and
// process_runs_path build on it, turning away zombies and processes of other users before they
// compare the command line and the exe link. An answer holds only for the moment of reading, since
// a process can end, or its pid pass to another, between two reads.
std::string proc_path(std::uint32_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::optional<std::string> read_proc_file(const std::string& path) {
  // Plain reads: a /proc file of a process that ends while it is read fails the read (ESRCH),
  // which the C++ streams would turn into an exception.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd);
    // Text gathered before a failed read is dropped, so callers get the whole file or nothing.
    if (n < 0) return std::nullopt;
    return text;
  }
}

// kill treats 0 and negative pids as process groups or as every process it may signal. Values over
// INT_MAX would turn negative in the cast to pid_t: 4294967295 would become -1.
bool pid_is_addressable(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

// Takes the word after the last closing parenthesis: "42 (a) b) S 1" gives "S".
std::optional<std::string> stat_state(std::string_view stat_line) {
  // The command name in parentheses may itself hold blanks and parentheses.
  const auto close = stat_line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat_line.substr(close + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const auto end = rest.find(' ');
  const std::string_view state = rest.substr(0, end);
  if (state.empty()) return std::nullopt;
  return std::string(state);
}

std::string program_file_name(std::string_view cmdline) {
  const auto nul = cmdline.find('\0');
  return base_name(cmdline.substr(0, nul));
}

std::optional<ProcessSnapshot> process_snapshot(std::uint32_t pid) {
  if (!pid_is_addressable(pid)) return std::nullopt;
  const auto stat = read_proc_file(proc_path(pid, "stat"));
  if (!stat) return std::nullopt;
  auto state = stat_state(*stat);
  if (!state) return std::nullopt;
  ProcessSnapshot snapshot;
  snapshot.state = std::move(*state);
  if (auto cmdline = read_proc_file(proc_path(pid, "cmdline"))) {
    std::string words;
    std::size_t start = 0;
    while (start < cmdline->size()) {
      std::size_t end = cmdline->find('\0', start);
      if (end == std::string::npos) end = cmdline->size();
      // Arguments are separated by NUL bytes and empty ones are dropped, so "a\0\0b\0" becomes "a
      // b".
      if (end > start) {
        if (!words.empty()) words += ' ';
        words.append(*cmdline, start, end - start);
      }
      start = end + 1;
    }
    snapshot.command = std::move(words);
  }
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0) snapshot.uid = st.st_uid;
  return snapshot;
}

bool process_is_alive_non_zombie(std::uint32_t pid) {
  if (!pid_is_addressable(pid)) return false;
  if (const auto snapshot = process_snapshot(pid)) return snapshot->state.find('Z') == std::string::npos;
  // Reached when /proc gave no usable state. Signal 0 sends nothing; kill then only checks that
  // the process exists and may be signalled.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

bool process_runs_program(std::uint32_t pid, std::string_view program) {
  const auto snapshot = process_snapshot(pid);
  if (!snapshot || snapshot->state.find('Z') != std::string::npos) return false;
  if (snapshot->uid != ::geteuid()) return false;
  // The first argument is tried before the exe link, and either match is enough: a process started
  // as "tool" through a link to "tool-2" answers to both names.
  if (const auto cmdline = read_proc_file(proc_path(pid, "cmdline"))) {
    if (program_file_name(*cmdline) == program) return true;
  }
  std::error_code ec;
  const fs::path exe = fs::read_symlink(proc_path(pid, "exe"), ec);
  if (ec) return false;
  // A program replaced on disk while it runs reads "<path> (deleted)".
  std::string name = exe.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name == program;
}

// Matches in two ways: the exe link equals the resolved path, or the second command-line word
// equals path byte for byte, as when an interpreter runs a script: "sh\0/opt/a.sh\0" matches
// "/opt/a.sh".
bool command_runs_path(std::string_view cmdline, std::string_view exe, std::string_view path,
                       std::string_view resolved_path) {
  if (path.empty()) return false;
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
  // Both must be non-empty, because process_runs_path passes an empty string for a link or path it
  // could not resolve, and two of those would compare equal.
  if (!exe.empty() && !resolved_path.empty() && exe == resolved_path) return true;
  const auto first_end = cmdline.find('\0');
  if (first_end == std::string_view::npos) return false;
  std::string_view rest = cmdline.substr(first_end + 1);
  const std::string_view second = rest.substr(0, rest.find('\0'));
  return second == path;
}

bool process_runs_path(std::uint32_t pid, const std::string& path) {
  if (path.empty()) return false;
  const auto snapshot = process_snapshot(pid);
  if (!snapshot || snapshot->state.find('Z') != std::string::npos) return false;
  if (snapshot->uid != ::geteuid()) return false;
  std::error_code ec;
  const fs::path exe = fs::read_symlink(proc_path(pid, "exe"), ec);
  const std::string exe_text = ec ? std::string() : exe.string();
  // canonical fails when path does not exist; the empty text then leaves only the command-line
  // comparison.
  const fs::path resolved = fs::canonical(fs::path(path), ec);
  const std::string resolved_text = ec ? std::string() : resolved.string();
  const auto cmdline = read_proc_file(proc_path(pid, "cmdline"));
  return command_runs_path(cmdline.value_or(""), exe_text, path, resolved_text);
}

bool send_signal(std::uint32_t pid, int signal) {
  if (!pid_is_addressable(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), signal) == 0;
}

}  // namespace parly::common
