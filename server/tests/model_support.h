// Helpers for the model cache tests: tar archives written byte by byte (so hostile entries can be
// made at will), zstd compression, SHA-256, and a small HTTP mirror on a loopback port that serves
// scripted replies and remembers what was asked.
#pragma once

// The model tests build replies, tar entries and command records with designated initializers
// that leave most members at their defaults; GCC 12 warns about every member left out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <zstd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "parly_testing/loopback_http.h"
#include "parly_testing/sha256.h"
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace model_test {

namespace fs = std::filesystem;

// ---- tar ----

struct TarEntry {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '2' symbolic link, '1' hard link, '3' character device
  std::string data;
  std::string link;
  unsigned mode = 0644;
  std::optional<std::uint64_t> declared_size;  // a header that lies about the data
};

inline void put_octal(char* field, std::size_t width, std::uint64_t value) {
  const std::string text = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, text.data(), std::min(text.size(), width - 1));
}

inline std::string tar_bytes(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    char h[512];
    std::memset(h, 0, sizeof h);
    std::memcpy(h, e.name.data(), std::min<std::size_t>(e.name.size(), 100));
    put_octal(h + 100, 8, e.mode);
    put_octal(h + 108, 8, 1000);
    put_octal(h + 116, 8, 1000);
    put_octal(h + 124, 12, e.declared_size.value_or(e.data.size()));
    put_octal(h + 136, 12, 1700000000);
    std::memset(h + 148, ' ', 8);
    h[156] = e.type;
    std::memcpy(h + 157, e.link.data(), std::min<std::size_t>(e.link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char c : std::string_view(h, 512)) sum += c;
    const std::string chk = fmt::format("{:06o}", sum);
    std::memcpy(h + 148, chk.data(), 6);
    h[154] = '\0';
    h[155] = ' ';
    out.append(h, 512);
    out += e.data;
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

// Every folder and file below `dir`, named "<root>/<relative path>", in a stable order.
inline std::vector<TarEntry> tar_entries_of(const fs::path& dir, const std::string& root) {
  std::vector<TarEntry> entries{{.name = root + "/", .type = '5', .mode = 0755}};
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    const std::string rel = root + "/" + fs::relative(p, dir).string();
    if (fs::is_directory(p)) {
      entries.push_back({.name = rel + "/", .type = '5', .mode = 0755});
    } else {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream data;
      data << in.rdbuf();
      entries.push_back({.name = rel, .type = '0', .data = data.str()});
    }
  }
  return entries;
}

// One zstd frame with a content checksum, as the zstd tool writes it.
inline std::string zstd_bytes(const std::string& raw, int level = 3) {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  const std::size_t n = ZSTD_compress2(ctx, out.data(), out.size(), raw.data(), raw.size());
  ZSTD_freeCCtx(ctx);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

using parly_testing::sha256_hex;

// ---- the loopback mirror ----

struct MirrorReply {
  unsigned status = 200;
  std::string body;
  std::optional<std::string> location;
  // A Content-Length larger than the body, then the connection closes: an interrupted transfer.
  std::optional<std::size_t> declared_length;
};

class MirrorServer {
 public:
  MirrorServer() : server_([this](boost::asio::ip::tcp::socket& socket) { handle(socket); }) {}

  std::string base_url() const { return server_.url(); }
  void set(const std::string& target, MirrorReply reply) {
    std::lock_guard lock(mutex_);
    replies_[target] = std::move(reply);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count(const std::string& target) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(requests_.begin(), requests_.end(), target));
  }

 private:
  void handle(boost::asio::ip::tcp::socket& socket) {
    const auto request = parly_testing::read_request_head(socket);
    if (!request) return;
    MirrorReply reply{.status = 404, .body = "not found"};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request->target);
      if (auto it = replies_.find(request->target); it != replies_.end()) reply = it->second;
    }
    const std::string head =
        parly_testing::reply_head(reply.status, reply.declared_length.value_or(reply.body.size()), reply.location) +
        "\r\n";
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(head), ec);
    if (!ec) boost::asio::write(socket, boost::asio::buffer(reply.body), ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  mutable std::mutex mutex_;
  std::map<std::string, MirrorReply> replies_;
  std::vector<std::string> requests_;
  // Last: its thread calls `handle`, which reads the members above. It makes the mirror neither
  // copyable nor movable.
  parly_testing::LoopbackServer server_;
};

// One manifest entry as JSON text.
inline std::string manifest_entry(const std::string& id, const std::string& version, const std::string& path,
                                  const std::string& sha, std::uint64_t size, const std::string& root) {
  return fmt::format(
      R"({{"id": "{}", "version": "{}", "archive_path": "{}", "archive_sha256": "{}", "archive_size_bytes": {}, )"
      R"("archive_root": "{}"}})",
      id, version, path, sha, size, root);
}

inline std::string manifest_of(const std::vector<std::string>& entries) {
  std::string joined;
  for (const auto& e : entries) joined += (joined.empty() ? "" : ", ") + e;
  return fmt::format(R"({{"models": [{}]}})", joined);
}

}  // namespace model_test
