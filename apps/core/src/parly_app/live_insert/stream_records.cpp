// Decoding the client's stream lines and replies: the strict reader (a key given twice fails),
// snake_case keys converted before they are matched, and a field reached by two keys of one object
// ("recording_id" and "recordingId") refused like a repeated key.
#include "parly_app/live_insert/stream_records.h"

#include <limits>
#include <map>
#include <set>
#include <vector>

#include "common/ascii.h"
#include "common/strict_json.h"

namespace parly::app {
namespace {

using Json = nlohmann::json;

// One object's members under their converted names.
class ConvertedObject {
 public:
  explicit ConvertedObject(const Json& object) {
    for (const auto& [key, value] : object.items()) {
      auto name = convertFromSnakeCase(key);
      if (!members_.emplace(name, &value).second) collided_.insert(std::move(name));
    }
  }

  // The value of a field: nullptr when absent or null. `ok` turns false when two keys reach it.
  const Json* field(const std::string& name, bool& ok) const {
    if (collided_.contains(name)) {
      ok = false;
      return nullptr;
    }
    const auto it = members_.find(name);
    if (it == members_.end() || it->second->is_null()) return nullptr;
    return it->second;
  }

 private:
  std::map<std::string, const Json*> members_;
  std::set<std::string> collided_;
};

// The members of a shared record, read by the same rules through its own field table: each wire
// key is converted as the incoming keys are, a member left out or null keeps its default.
template <class T>
concept SharedRecord = requires(T& record) {
  visit_fields(record, [](std::string_view, auto&) {});
};

bool readMember(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool readMember(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
bool readMember(const Json& v, std::uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v.get<std::int64_t>());
  } else {
    return false;
  }
  return true;
}
bool readMember(const Json& v, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!readMember(v, wide) || wide > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(wide);
  return true;
}
bool readMember(const Json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
  } else {
    return false;
  }
  return true;
}
bool readMember(const Json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}
bool readMember(const Json& v, float& out) {
  if (!v.is_number()) return false;
  out = static_cast<float>(v.get<double>());
  return true;
}
bool readMember(const Json& v, records::MicHealthState& out) {
  if (!v.is_string()) return false;
  const auto state = records::parse_mic_health_state(v.get_ref<const std::string&>());
  if (!state) return false;
  out = *state;
  return true;
}
bool readMember(const Json& v, records::MicHealth& out);
template <SharedRecord R>
bool readMember(const Json& v, R& out);
template <class T>
bool readMember(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!readMember(v, value)) return false;
  out = std::move(value);
  return true;
}
template <class T>
bool readMember(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const Json& item : v) {
    T value{};
    if (!readMember(item, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}
template <SharedRecord R>
bool readMember(const Json& v, R& out) {
  if (!v.is_object()) return false;
  const ConvertedObject members(v);
  bool ok = true;
  visit_fields(out, [&](std::string_view key, auto& member) {
    if (!ok) return;
    if (const Json* value = members.field(convertFromSnakeCase(key), ok)) ok = readMember(*value, member);
  });
  return ok;
}

// The microphone health must name its state; its measurements follow the shared rules.
bool readMember(const Json& v, records::MicHealth& out) {
  if (!v.is_object()) return false;
  bool ok = true;
  if (ConvertedObject(v).field("state", ok) == nullptr) return false;
  return ok && readMember<records::MicHealth>(v, out);
}

// Reads fields into a record; the first mismatch clears `ok` and later reads change nothing that
// matters, since the record is then dropped.
class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object) {}
  bool ok = true;

  // A member by the same rules as the shared record's members (the debug block is one).
  template <class T>
  void read(const char* name, std::optional<T>& out) {
    if (const Json* v = object_.field(name, ok)) {
      T value{};
      if (readMember(*v, value)) {
        out = std::move(value);
      } else {
        ok = false;
      }
    }
  }
  // Required: present, not null, of its type.
  template <class T>
  void require(const char* name, T& out) {
    std::optional<T> value;
    read(name, value);
    if (value) {
      out = *value;
    } else {
      ok = false;
    }
  }

 private:
  ConvertedObject object_;
};

// The top-level object of a text, or nothing.
std::optional<Json> parseObject(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = common::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string convertFromSnakeCase(std::string_view key) {
  if (key.find('_') == std::string_view::npos) return std::string(key);
  std::string out;
  out.reserve(key.size());
  bool first = true;
  std::size_t start = 0;
  while (start <= key.size()) {
    const std::size_t end = std::min(key.find('_', start), key.size());
    const std::string_view word = key.substr(start, end - start);
    if (!word.empty()) {
      if (first) {
        out.append(word);
        first = false;
      } else {
        out.push_back(asciiUpper(word.front()));
        out.append(common::ascii_lower(word.substr(1)));
      }
    }
    start = end + 1;
  }
  return out;
}

std::optional<LiveInsertStreamEvent> decodeStreamEvent(std::string_view line) {
  const auto object = parseObject(line);
  if (!object) return std::nullopt;
  FieldReader r(*object);
  LiveInsertStreamEvent e;
  r.require("type", e.type);
  r.read("seq", e.seq);
  r.read("atMs", e.atMs);
  r.read("recordingId", e.recordingId);
  r.read("pid", e.pid);
  r.read("message", e.message);
  r.read("name", e.name);
  r.read("value", e.value);
  r.read("text", e.text);
  r.read("delta", e.delta);
  r.read("elapsedMs", e.elapsedMs);
  r.read("durationMs", e.durationMs);
  r.read("stopReason", e.stopReason);
  r.read("error", e.error);
  r.read("debug", e.debug);
  r.read("cliStatusMs", e.cliStatusMs);
  r.read("uiSocketConnectMs", e.uiSocketConnectMs);
  r.read("startCommandRoundTripMs", e.startCommandRoundTripMs);
  r.read("commitIndex", e.commitIndex);
  r.read("pendingCommits", e.pendingCommits);
  r.read("micHealth", e.micHealth);
  if (!r.ok || !readMember(*object, e.metrics)) return std::nullopt;
  return e;
}

std::optional<records::DaemonResponse> decodeDaemonResponse(std::string_view output) {
  const auto object = parseObject(output);
  if (!object) return std::nullopt;
  FieldReader r(*object);
  records::DaemonResponse reply;
  r.require("ok", reply.ok);
  r.require("recording", reply.recording);
  if (!r.ok || !readMember(*object, reply)) return std::nullopt;
  return reply;
}

}  // namespace parly::app
