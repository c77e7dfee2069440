// The stream line's writers, one layout per line type, and the application's reader: the record
// codec's parser (a key given twice is kept, and then refused like any two keys on one member),
// snake_case keys converted before they are matched.
#include "common/records/stream_event.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <vector>

namespace parly::records {
namespace {

using codec::Node;
using codec::Tree;

// Tests presence, not value: a given 0 is written as 0, and only an absent number becomes JSON
// null, so the key stays on the line either way.
Tree or_null(std::optional<std::uint64_t> value) {
  return value ? Tree(*value) : Tree(nullptr);
}

// A payload that is no object, a missing key and a key holding null all come out as null. Anything
// else is relayed with the type it arrived in.
Tree member_or_null(const Relayed& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(std::string(key));
  return it == payload.end() ? Tree(nullptr) : *it;
}

// The fallback covers a missing key or a payload that is no object. A key that is there with null
// is relayed as null, not replaced.
Tree member_or(const Relayed& payload, std::string_view key, std::string_view fallback) {
  if (payload.is_object()) {
    if (const auto it = payload.find(std::string(key)); it != payload.end()) return *it;
  }
  return std::string(fallback);
}

// One object's members under their converted names.
class ConvertedObject {
 public:
  // Keys and items are parallel lists. The map keeps pointers into `object.items`, so the node
  // must outlive this view and must not change while it is in use.
  explicit ConvertedObject(const Node& object) {
    for (std::size_t i = 0; i < object.keys.size() && i < object.items.size(); ++i) {
      auto name = convert_from_snake_case(object.keys[i]);
      // `emplace` never overwrites: with "recording_id" and then "recordingId", the first value
      // stays and the name is marked as collided. It copies `name`, so moving it afterwards is
      // fine.
      if (!members_.emplace(name, &object.items[i]).second) collided_.insert(std::move(name));
    }
  }

  // The value of a member: nullptr when absent or null. `ok` turns false when two keys reach it.
  const Node* field(const std::string& name, bool& ok) const {
    // Collisions count only when a member asks for the name, so two keys that no member names do
    // no harm. `ok` is only ever cleared here, so the caller must start it as true.
    if (collided_.contains(name)) {
      ok = false;
      return nullptr;
    }
    const auto it = members_.find(name);
    if (it == members_.end() || it->second->kind == Node::Kind::null) return nullptr;
    return it->second;
  }

 private:
  std::map<std::string, const Node*> members_;
  std::set<std::string> collided_;
};

// A record read through its own member table: each wire key is converted as the incoming keys
// are, a member left out or null keeps its default.
template <class T>
concept SharedRecord = requires(T& record) {
  visit_fields(record, [](std::string_view, auto&) {});
};

// These overloads match on the node's kind without conversion: 1 or "true" is no boolean. A
// refused value leaves `out` as it was.
bool read_member(const Node& v, bool& out) {
  if (v.kind != Node::Kind::boolean) return false;
  out = v.boolean;
  return true;
}
bool read_member(const Node& v, std::string& out) {
  if (v.kind != Node::Kind::string) return false;
  out = v.text;
  return true;
}
bool read_member(const Node& v, std::uint64_t& out) {
  if (v.kind != Node::Kind::unsigned_integer) return false;
  out = v.unsigned_integer;
  return true;
}
bool read_member(const Node& v, std::uint32_t& out) {
  std::uint64_t wide = 0;
  // The range is checked before narrowing: 4294967296 is refused, where a bare cast would give 0.
  if (!read_member(v, wide) || wide > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(wide);
  return true;
}
bool read_member(const Node& v, std::int64_t& out) {
  // Integers arrive as two kinds, negative and unsigned, and both must be accepted here. The
  // unsigned side is bounded by the signed maximum, so 9223372036854775808 is refused instead of
  // turning negative.
  if (v.kind == Node::Kind::negative) {
    out = v.negative;
  } else if (v.kind == Node::Kind::unsigned_integer &&
             v.unsigned_integer <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.unsigned_integer);
  } else {
    return false;
  }
  return true;
}
// Whole numbers are accepted too, so a measurement written as 5 reads as 5.0. Integers beyond 2^53
// may be rounded.
bool read_member(const Node& v, double& out) {
  switch (v.kind) {
    case Node::Kind::unsigned_integer:
      out = static_cast<double>(v.unsigned_integer);
      return true;
    case Node::Kind::negative:
      out = static_cast<double>(v.negative);
      return true;
    case Node::Kind::floating:
      out = v.floating;
      return true;
    default:
      return false;
  }
}
bool read_member(const Node& v, float& out) {
  double wide = 0;
  if (!read_member(v, wide)) return false;
  out = static_cast<float>(wide);
  return true;
}
bool read_member(const Node& v, MicHealthState& out) {
  if (v.kind != Node::Kind::string) return false;
  const auto state = parse_mic_health_state(v.text);
  // A state name the parser doesn't know refuses the value, and with it the whole record being
  // read.
  if (!state) return false;
  out = *state;
  return true;
}
// Declared ahead of the optional and list readers so that they can find it. As a plain function it
// is preferred over the record template for `MicHealth`, which keeps the check on its state in
// force inside other records.
bool read_member(const Node& v, MicHealth& out);
template <SharedRecord R>
bool read_member(const Node& v, R& out);
template <class T>
bool read_member(const Node& v, std::optional<T>& out) {
  // The record reader filters null members out before it gets here, so a null member keeps its
  // default and is not reset. This branch serves direct callers, such as a list of optionals.
  if (v.kind == Node::Kind::null) {
    out.reset();
    return true;
  }
  T value{};
  if (!read_member(v, value)) return false;
  out = std::move(value);
  return true;
}
template <class T>
bool read_member(const Node& v, std::vector<T>& out) {
  if (v.kind != Node::Kind::array) return false;
  // The incoming list replaces the default contents instead of adding to them. One bad element
  // refuses the list and leaves `out` partly filled, so a caller must drop the record on failure.
  out.clear();
  for (const Node& item : v.items) {
    T value{};
    if (!read_member(item, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}
template <SharedRecord R>
bool read_member(const Node& v, R& out) {
  if (v.kind != Node::Kind::object) return false;
  const ConvertedObject members(v);
  bool ok = true;
  visit_fields(out, [&](std::string_view key, auto& member) {
    // After one failure the remaining members are skipped; otherwise a later member that reads
    // well would set `ok` back to true.
    if (!ok) return;
    // The table's own key is converted as well, so "at_ms" in the table meets both "at_ms" and
    // "atMs" from the wire. On a collision `field` clears `ok` and returns nullptr, so no read
    // follows.
    if (const Node* value = members.field(convert_from_snake_case(key), ok)) ok = read_member(*value, member);
  });
  return ok;
}

// The microphone health must name its state; its measurements follow the shared rules.
bool read_member(const Node& v, MicHealth& out) {
  if (v.kind != Node::Kind::object) return false;
  bool ok = true;
  if (ConvertedObject(v).field("state", ok) == nullptr) return false;
  // The explicit template argument selects the record template. A plain call would choose this
  // same overload and recurse without end.
  return ok && read_member<MicHealth>(v, out);
}

// A member that must be present and not null, of its kind.
template <class T>
bool read_required(const Node& object, const char* name, T& out) {
  bool ok = true;
  // `name` is looked up as given, so it must already be in converted form. The view is a
  // temporary, but the pointer stays valid because it points into `object`.
  const Node* value = ConvertedObject(object).field(name, ok);
  return ok && value != nullptr && read_member(*value, out);
}

// The top-level object of a text, or nothing.
std::optional<Node> parse_object(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = codec::parse_document(text);
  // A bare number, string or array is refused even when it parses.
  if (!parsed || parsed->kind != Node::Kind::object) return std::nullopt;
  return std::move(*parsed);
}

// Changes a to z only, whatever the locale, so the bytes of multi-byte characters in a key pass
// through untouched.
char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

Tree started_stream_event(std::optional<std::uint64_t> at_ms, const Relayed& recording_id,
                          const std::optional<StreamStartTimings>& timings) {
  Tree e = {
      {"type", "started"}, {"at_ms", or_null(at_ms)}, {"recording_id", recording_id}, {"message", "recording started"}};
  // Without timings the three keys are left out altogether, unlike `at_ms`, which is written as
  // null.
  if (timings) {
    e["cli_status_ms"] = timings->cli_status_ms;
    e["ui_socket_connect_ms"] = timings->ui_socket_connect_ms;
    e["start_command_round_trip_ms"] = timings->start_command_round_trip_ms;
  }
  return e;
}

// `value` is written as passed and not derived from the two times, so the caller has to compute
// it.
Tree first_partial_metric_event(std::uint64_t value, std::uint64_t started_at_ms, std::uint64_t partial_at_ms) {
  return Tree{{"type", "metric"},
              {"name", "time_to_first_partial_ms"},
              {"value", value},
              {"started_at_ms", started_at_ms},
              {"partial_at_ms", partial_at_ms}};
}

Tree partial_stream_event(std::uint64_t seq, std::uint64_t at_ms, const std::string& text, const std::string& delta,
                          std::uint64_t elapsed_ms, std::optional<std::uint64_t> commit_index,
                          std::optional<std::uint64_t> recording_id) {
  return Tree{{"type", "partial"},
              {"seq", seq},
              {"at_ms", at_ms},
              {"text", text},
              {"delta", delta},
              {"elapsed_ms", elapsed_ms},
              {"commit_index", or_null(commit_index)},
              {"recording_id", or_null(recording_id)}};
}

Tree input_state_stream_event(std::string_view type, std::optional<std::uint64_t> at_ms, const Relayed& recording_id,
                              const Relayed& input_state) {
  return Tree{{"type", std::string(type)},
              {"at_ms", or_null(at_ms)},
              {"recording_id", recording_id},
              {"input_state", input_state}};
}

Tree client_metrics_stream_event(std::optional<std::uint64_t> at_ms, const Relayed& payload) {
  Tree e = {{"type", "metric"}, {"name", "client_live_metrics"}, {"at_ms", or_null(at_ms)}};
  if (payload.is_object()) {
    // A payload key that matches one already on the line replaces its value: a payload "at_ms"
    // takes the place of the argument. A payload that is no object adds nothing.
    for (const auto& [key, value] : payload.items()) e[key] = value;
  }
  return e;
}

Tree input_pause_flush_done_stream_event(std::uint64_t seq, std::optional<std::uint64_t> at_ms,
                                         const Relayed& payload) {
  Tree e = {{"type", "input_pause_flush_done"}, {"seq", seq}, {"at_ms", or_null(at_ms)}};
  // The keys are written in two runs because the reset reason belongs between them. Every listed
  // key appears on the line, as null where the payload lacks it.
  for (const char* key :
       {"recording_id", "commit_index", "input_pause_requested_commit_index", "events_received", "pending_commits",
        "input_pause_tail_drained_samples", "input_pause_mirror_discarded_samples",
        "input_pause_boundary_reset_applied", "input_pause_right_pad_samples", "input_pause_boundary_dropped_jobs"}) {
    e[key] = member_or_null(payload, key);
  }
  e["input_pause_boundary_reset_reason"] = member_or(payload, "input_pause_boundary_reset_reason", "unavailable");
  for (const char* key : {"input_pause_held_tail_pending_count", "input_pause_held_tail_timed_release_count",
                          "input_pause_held_tail_release_delay_ms", "decode_queue_depth", "max_decode_queue_depth",
                          "dropped_decode_jobs"}) {
    e[key] = member_or_null(payload, key);
  }
  e["held_tail_metric_source"] = member_or(payload, "held_tail_metric_source", "unavailable");
  return e;
}

Tree mic_health_stream_event(const Relayed& mic_health, const std::optional<Relayed>& at_ms,
                             const std::optional<Relayed>& recording_id) {
  Tree e = {{"type", "mic_health"}};
  // The outer optional decides whether the key appears at all. A given value that is itself JSON
  // null is still written, as null.
  if (at_ms) e["at_ms"] = *at_ms;
  if (recording_id) e["recording_id"] = *recording_id;
  e["mic_health"] = mic_health;
  return e;
}

Tree stopped_stream_event(const std::string& text, std::optional<std::uint64_t> duration_ms,
                          const std::optional<StoppedFromBus>& bus, const Relayed& mic_health, const std::string& error,
                          const std::string& error_kind) {
  Tree e = {{"type", "stopped"}, {"text", text}, {"duration_ms", or_null(duration_ms)}};
  // These keys go in before `mic_health` to keep the layout's order.
  if (bus) {
    e["at_ms"] = or_null(bus->at_ms);
    e["recording_id"] = bus->recording_id;
    e["stop_reason"] = bus->stop_reason;
    e["debug"] = bus->debug;
  }
  e["mic_health"] = mic_health;
  // A recording that failed names why after its words (none when it went well).
  if (!error.empty()) {
    e["error"] = error;
    // The kind is written only together with an error; a kind passed with an empty error is
    // dropped.
    if (!error_kind.empty()) e["error_kind"] = error_kind;
  }
  return e;
}

std::string convert_from_snake_case(std::string_view key) {
  // This makes the conversion repeatable: a converted name has no underscore left and comes back
  // as it is, capitals included.
  if (key.find('_') == std::string_view::npos) return std::string(key);
  std::string out;
  out.reserve(key.size());
  bool first = true;
  std::size_t start = 0;
  // For "at_ms" the first pass takes "at" (0 to 2), the second takes "ms" (3 to 5) and appends
  // "Ms", and start 6 ends the loop, giving "atMs". Empty words are skipped, so "_at__ms_" gives
  // "atMs" too. The first word keeps its case.
  while (start <= key.size()) {
    const std::size_t end = std::min(key.find('_', start), key.size());
    const std::string_view word = key.substr(start, end - start);
    if (!word.empty()) {
      if (first) {
        out.append(word);
        first = false;
      } else {
        out.push_back(ascii_upper(word.front()));
        for (const char c : word.substr(1)) out.push_back(ascii_lower(c));
      }
    }
    start = end + 1;
  }
  return out;
}

std::optional<StreamEvent> decode_stream_event(std::string_view line) {
  const auto object = parse_object(line);
  if (!object) return std::nullopt;
  StreamEvent e;
  // Asked for separately because the record reader accepts a missing or null member and would
  // leave the type empty.
  if (!read_required(*object, "type", e.type)) return std::nullopt;
  // Both passes read the same object, each skipping keys it has no member for. A key that both
  // tables name is read twice and must fit both.
  if (!read_member(*object, e) || !read_member(*object, e.metrics)) return std::nullopt;
  return e;
}

std::optional<DaemonResponse> decode_command_reply(std::string_view output) {
  const auto object = parse_object(output);
  if (!object) return std::nullopt;
  DaemonResponse reply;
  // Both flags must be on the wire: a reply of only {"ok":true} is refused, so a default is never
  // taken for an answer. The full read below then fills in the other members.
  if (!read_required(*object, "ok", reply.ok) || !read_required(*object, "recording", reply.recording)) {
    return std::nullopt;
  }
  if (!read_member(*object, reply)) return std::nullopt;
  return reply;
}

}  // namespace parly::records
