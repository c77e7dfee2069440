// The microphone-health record's state names and its JSON forms.
#include "common/records/mic_health.h"

#include <fmt/format.h>

#include <array>

namespace parly::records::codec {
// Translates the microphone verdict to and from its wire name and hooks the record into the shared
// codec. One name table, indexed by the enum value, serves both directions: writing looks a state
// up, reading searches for its name. The public functions at the end only enter the codec, which
// comes back to the state overloads here when it reaches that member.
PARLY_RECORD_NAME(MicHealth);
}  // namespace parly::records::codec

namespace parly::records {
namespace {

// A position here is the enum value, so the order must match the enumerators: "no_audio" at index
// 2 parses to MicHealthState::no_audio. The error text below repeats the names and has to change
// with them.
constexpr std::array<std::string_view, 6> kStateNames = {"good",      "missing_input", "no_audio",
                                                         "too_quiet", "silent",        "clipping"};

}  // namespace

std::string_view mic_health_state_name(MicHealthState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

std::expected<MicHealthState, common::Error> parse_mic_health_state(std::string_view name) {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<MicHealthState>(i);
  }
  return std::unexpected(common::Error(fmt::format("unknown variant `{}`, expected one of `good`, `missing_input`, "
                                                   "`no_audio`, `too_quiet`, `silent`, `clipping`",
                                                   name),
                                       common::ErrorKind::invalid_input));
}

PARLY_RECORD_CODEC_DEFINITIONS(MicHealth)

codec::ReadResult read_value(const codec::Node& node, MicHealthState& out) {
  if (node.kind != codec::Node::Kind::string) return codec::invalid_type(node, "variant identifier");
  auto state = parse_mic_health_state(node.text);
  // The name's error has no position, so it is wrapped again with the node's end to give the
  // caller a line and column.
  if (!state) return codec::Failure{state.error().message(), node.end};
  out = *state;
  return std::nullopt;
}

void write_value(codec::JsonWriter& w, MicHealthState state) {
  w.string(mic_health_state_name(state));
}
codec::Tree tree_value(MicHealthState state) {
  return std::string(mic_health_state_name(state));
}

std::string to_json_text(const MicHealth& health, bool pretty) {
  return codec::write_record(health, pretty);
}
codec::Tree to_value_tree(const MicHealth& health) {
  return tree_value(health);
}
std::expected<MicHealth, common::Error> decode_mic_health(std::string_view text) {
  return codec::decode_record<MicHealth>(text);
}

}  // namespace parly::records
