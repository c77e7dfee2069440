// The /proc walk behind tcp_listener_pids.
#include "common/process.h"
#include "daemon/listeners.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <unordered_set>

namespace parly::daemon {
namespace {

template <typename T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string read_whole(const char* path) {
  return parly::common::read_proc_file(path).value_or(std::string());
}

}  // namespace

std::vector<std::uint64_t> listening_socket_inodes(std::string_view proc_net_tcp, std::uint16_t port) {
  // Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
  constexpr std::size_t kLocal = 1, kState = 3, kInode = 9;
  std::vector<std::uint64_t> inodes;
  std::size_t start = 0;
  bool header = true;
  while (start < proc_net_tcp.size()) {
    std::size_t end = proc_net_tcp.find('\n', start);
    if (end == std::string_view::npos) end = proc_net_tcp.size();
    const std::string_view line = proc_net_tcp.substr(start, end - start);
    start = end + 1;
    if (header) {
      header = false;
      continue;
    }
    const auto fields = words(line);
    if (fields.size() <= kInode || fields[kState] != "0A") continue;
    const std::string_view local = fields[kLocal];
    const auto colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    const auto local_port = parse_number<std::uint16_t>(local.substr(colon + 1), 16);
    if (!local_port || *local_port != port) continue;
    const auto inode = parse_number<std::uint64_t>(fields[kInode], 10);
    if (inode && *inode != 0) inodes.push_back(*inode);
  }
  return inodes;
}

std::optional<std::uint64_t> socket_inode_from_link(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  return parse_number<std::uint64_t>(link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1), 10);
}

std::vector<std::uint32_t> tcp_listener_pids(std::uint16_t port) {
  std::unordered_set<std::uint64_t> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const auto inode : listening_socket_inodes(read_whole(table), port)) inodes.insert(inode);
  }
  std::vector<std::uint32_t> pids;
  if (inodes.empty()) return pids;

  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    const auto pid = parse_number<std::uint32_t>(entry->d_name, 10);
    if (!pid) continue;
    const std::string fd_dir = "/proc/" + std::string(entry->d_name) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // another user's process, or one that just ended
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
      const auto inode = socket_inode_from_link(std::string_view(target, static_cast<std::size_t>(n)));
      if (inode && inodes.contains(*inode)) {
        pids.push_back(*pid);
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

}  // namespace parly::daemon
