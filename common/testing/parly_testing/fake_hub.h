// A stand-in for the Hugging Face hub on a loopback port: the file-list route and the resolve
// route, with redirects, range requests, a required token, broken, short and stalled transfers.
// It serves a release folder as a repository. Header-only; the server's download tests and the
// desktop application's first-run tests share it (link OpenSSL's crypto library and Boost's headers).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "parly_testing/loopback_http.h"
#include "parly_testing/sha256.h"

namespace parly_testing {

struct HubReply {
  unsigned status = 200;
  std::string body;
  std::optional<std::string> location;
  // The first `cut_requests` answers promise the whole body but close after `cut_after` bytes.
  std::size_t cut_after = 0;
  int cut_requests = 0;
  // Every answer is cut short so: the file never arrives whole.
  bool always_cut = false;
  // Headers and `cut_after` bytes, then nothing until the client gives up.
  bool stall = false;
  bool honour_range = true;
};

struct HubRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

class FakeHub {
 public:
  FakeHub() : server_([this](boost::asio::ip::tcp::socket& socket) { handle(socket); }, true) {}
  ~FakeHub() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    server_.stop();
  }

  std::string endpoint() const { return server_.url(); }
  void set(const std::string& target, HubReply reply) {
    std::lock_guard lock(mutex_);
    replies_[target] = std::move(reply);
  }
  // Requests without "Authorization: Bearer <token>" get 401 (but for the storage, "/cdn/...").
  void require_token(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  std::vector<HubRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string body(const std::string& target) const {
    std::lock_guard lock(mutex_);
    const auto it = replies_.find(target);
    return it == replies_.end() ? std::string() : it->second.body;
  }
  std::size_t count(const std::string& target) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.target == target ? 1 : 0;
    return n;
  }

  // Serves a release folder as repository `repo`: the file list and each file, the weights behind
  // a redirect as the hub's storage does.
  // `storage` is the base of the redirect's target (another host name reaches the same port).
  void serve_release(const std::string& repo, const std::filesystem::path& dir, std::string storage = {}) {
    if (storage.empty()) storage = endpoint();
    nlohmann::json siblings = nlohmann::json::array();
    for (const char* name : {"params.json", "tekken.json", "consolidated.safetensors", "README.md"}) {
      std::ifstream in(dir / name, std::ios::binary);
      std::ostringstream data;
      data << in.rdbuf();
      const std::string body = data.str();
      nlohmann::json entry = {{"rfilename", name}, {"size", body.size()}};
      if (std::string_view(name) == "consolidated.safetensors") {
        entry["lfs"] = {{"sha256", sha256_hex(body)}, {"size", body.size()}};
        set(fmt::format("/{}/resolve/main/{}", repo, name), {.status = 302, .location = storage + "/cdn/weights"});
        set("/cdn/weights", {.body = body});
      } else {
        set(fmt::format("/{}/resolve/main/{}", repo, name), {.body = body});
      }
      siblings.push_back(entry);
      files_[name] = body;
    }
    set(fmt::format("/api/models/{}/revision/main?blobs=true", repo),
        {.body = nlohmann::json{{"id", repo}, {"siblings", siblings}}.dump()});
  }
  const std::string& file(const std::string& name) { return files_[name]; }

 private:
  void handle(boost::asio::ip::tcp::socket& socket) {
    auto head_read = read_request_head(socket);
    if (!head_read) return;
    HubRequest request{.target = std::move(head_read->target), .headers = std::move(head_read->headers)};
    HubReply reply{.status = 404, .body = "not found"};
    bool cut = false;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (auto it = replies_.find(request.target); it != replies_.end()) {
        reply = it->second;
        if (it->second.cut_requests > 0) {
          --it->second.cut_requests;
          cut = true;
        }
      }
      // The storage behind the redirect takes signed addresses, no token.
      if (token_ && reply.status == 200 && !request.target.starts_with("/cdn/") &&
          request.headers["authorization"] != "Bearer " + *token_) {
        reply = HubReply{.status = 401, .body = "unauthorized"};
      }
    }
    cut = cut || reply.always_cut;
    std::string head;
    std::string body = reply.body;
    std::size_t promised = body.size();
    unsigned status = reply.status;
    const auto range = request.headers.find("range");
    if (status == 200 && reply.honour_range && range != request.headers.end() && range->second.starts_with("bytes=")) {
      const std::size_t from = std::stoull(range->second.substr(6));
      if (from >= body.size()) {
        status = 416;
        body.clear();
        promised = 0;
      } else {
        status = 206;
        head += fmt::format("Content-Range: bytes {}-{}/{}\r\n", from, reply.body.size() - 1, reply.body.size());
        body = body.substr(from);
        promised = body.size();
      }
    }
    if (cut || reply.stall) body = body.substr(0, std::min(body.size(), reply.cut_after));
    const std::string text = reply_head(status, promised, reply.location, head) + "\r\n";
    boost::system::error_code ec;
    boost::asio::write(socket, boost::asio::buffer(text), ec);
    if (!ec) boost::asio::write(socket, boost::asio::buffer(body), ec);
    if (reply.stall) {
      // Until the client gives up (its stall time-out) or the hub goes away.
      socket.non_blocking(true);
      std::unique_lock lock(mutex_);
      for (;;) {
        if (wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; })) break;
        char probe;
        boost::system::error_code read_ec;
        socket.read_some(boost::asio::buffer(&probe, 1), read_ec);
        if (read_ec && read_ec != boost::asio::error::would_block) break;
      }
    }
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::map<std::string, HubReply> replies_;
  std::optional<std::string> token_;
  std::vector<HubRequest> requests_;
  std::map<std::string, std::string> files_;
  // Last: it calls `handle` from its threads, which reads the members above. It makes the hub
  // neither copyable nor movable.
  LoopbackServer server_;
};

}  // namespace parly_testing
