// Which processes listen on a TCP port, read from /proc: the listening sockets of /proc/net/tcp and
// /proc/net/tcp6 by inode, then the processes whose descriptors link to those inodes. Folders of
// other users' processes cannot be read and are skipped; their processes could not be signalled
// anyway.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace parly::daemon {

// The inodes of the sockets in state LISTEN (0A) on `port` in the text of /proc/net/tcp or
// /proc/net/tcp6 (header line and malformed lines are skipped). Pure, for tests.
std::vector<std::uint64_t> listening_socket_inodes(std::string_view proc_net_tcp, std::uint16_t port);

// The inode of a descriptor link "socket:[12345]"; nothing for any other link. Pure.
std::optional<std::uint64_t> socket_inode_from_link(std::string_view link);

// The pids, ascending and without duplicates, of the processes this user can inspect that hold a
// socket listening on `port` over IPv4 or IPv6.
std::vector<std::uint32_t> tcp_listener_pids(std::uint16_t port);

}  // namespace parly::daemon
