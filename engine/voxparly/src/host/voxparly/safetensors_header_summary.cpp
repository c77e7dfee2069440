// Header summary of a weights file or sharded index. The header buffer is sized from what the
// file can actually supply, so a forged length never becomes a huge allocation, and every file
// opened here is closed on every path.
#include "host/voxparly/safetensors_header_summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/file_descriptor.h"
#include "common/safetensors_header.h"
#include "common/strict_json.h"
#include "common/text_file.h"

namespace voxparly {

namespace {

// Builds a short description of a model's weights from tensor names alone. The file name decides
// the route: a sharded index is parsed as text and its weight map supplies the names, while
// another file has its length field and JSON header read through one descriptor. Both routes end
// in summarize_tensor_names, so count, samples and layout hint follow the same rules for either
// form. The helpers report failures as plain strings that already carry the path, and the public
// entry point wraps them in the common Error type.
constexpr std::string_view kIndexFileName = "model.safetensors.index.json";
constexpr std::string_view kShortRead = "failed to fill whole buffer";

constexpr std::array<std::string_view, 3> kMistralPrefixes{"tok_embeddings.", "layers.0.attention.",
                                                           "whisper_encoder."};
constexpr std::array<std::string_view, 3> kConvertedPrefixes{"language_model.", "encoder.conv", "adapter."};
// The last entry also begins with "encoder.conv" from the converted list, so such a name raises
// both flags in safetensors_layout_hint.
constexpr std::array<std::string_view, 4> kRealtimePrefixes{"decoder.tok_embeddings.", "decoder.layers.0.attention.",
                                                            "encoder.transformer_layers.0.attention.",
                                                            "encoder.conv_layers_0_conv."};

template <std::size_t N>
bool has_prefix(std::string_view name, const std::array<std::string_view, N>& prefixes) {
  // Matches only at the start of the name: "decoder.layers.0.attention.x" does not count as
  // "layers.0.attention.".
  return std::any_of(prefixes.begin(), prefixes.end(), [name](std::string_view p) { return name.starts_with(p); });
}

// The weight map of a sharded index: the object's `weight_map`, or the only element of an array
// (the positional form of the same record).
std::expected<std::vector<std::string>, std::string> index_tensor_names(const nlohmann::json& doc) {
  // Stays null for an object whose `weight_map` is absent or null and for an empty array. These
  // are accepted as an index with no tensors, which ends as a count of 0 and the mixed hint.
  const nlohmann::json* map = nullptr;
  if (doc.is_object()) {
    const auto it = doc.find("weight_map");
    if (it != doc.end() && !it->is_null()) {
      map = &*it;
    }
  } else if (doc.is_array()) {
    if (doc.size() > 1) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct SafeTensorShardedIndex with 1 element", doc.size()));
    }
    if (doc.size() == 1) {
      map = &doc[0];
    }
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected struct SafeTensorShardedIndex", doc.type_name()));
  }
  std::vector<std::string> names;
  if (map == nullptr) {
    return names;
  }
  if (!map->is_object()) {
    return std::unexpected(fmt::format("invalid type: {}, expected a map for `weight_map`", map->type_name()));
  }
  names.reserve(map->size());
  for (const auto& [name, shard] : map->items()) {
    // The shard name is checked but not kept. One value of another type rejects the whole index
    // instead of giving a partial count.
    if (!shard.is_string()) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected a shard file name for `{}`", shard.type_name(), name));
    }
    names.push_back(name);
  }
  return names;
}

std::expected<SafetensorsHeaderSummary, std::string> read_index(const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto text = parly::common::read_regular_text_file(path);
  if (!text) {
    return std::unexpected(fmt::format("failed reading sharded safetensors index {}: {}", shown, text.error().message));
  }
  auto doc = parly::common::parse_json_strict(*text);
  if (!doc) {
    return std::unexpected(fmt::format("failed parsing sharded safetensors index {}: {}", shown, doc.error().message));
  }
  auto names = index_tensor_names(*doc);
  if (!names) {
    return std::unexpected(fmt::format("failed parsing sharded safetensors index {}: {}", shown, names.error()));
  }
  return summarize_tensor_names(std::move(*names));
}

std::expected<SafetensorsHeaderSummary, std::string> read_single_file(const std::filesystem::path& path) {
  const std::string shown = path.string();
  auto opened = parly::common::open_regular_file(path);
  if (!opened) {
    return std::unexpected(fmt::format("failed opening safetensors file {}: {}", shown, opened.error().chain()));
  }
  const parly::common::FileDescriptor file = std::move(*opened);
  const auto header_len = parly::common::read_safetensors_header_length(file.get());
  if (!header_len) {
    return std::unexpected(
        fmt::format("failed reading safetensors header length {}: {}", shown, header_len.error().text(kShortRead)));
  }
  // The JSON header starts right after the 8-byte length field. Seeking there explicitly means the
  // following steps do not depend on where the length read left the file offset.
  if (::lseek(file.get(), 8, SEEK_SET) < 0) {
    return std::unexpected(fmt::format("failed seeking safetensors header start {}: {}", shown, std::strerror(errno)));
  }
  // Has to come before the header is read, since the length is only a claim made by the file until
  // it is compared with what the file holds.
  if (auto fits = parly::common::check_safetensors_header_fits(file.get(), *header_len); !fits) {
    return std::unexpected(
        fmt::format("failed reading safetensors header {}: {}", shown, fits.error().text(kShortRead)));
  }
  auto doc = parly::common::read_safetensors_header_json(file.get(), *header_len);
  if (!doc) {
    // The error has two forms: `read` is set when the bytes could not be obtained, otherwise the
    // bytes arrived but were not acceptable JSON and json_message says why. Testing `read` first
    // keeps the two messages apart.
    if (doc.error().read) {
      return std::unexpected(
          fmt::format("failed reading safetensors header {}: {}", shown, doc.error().read->text(kShortRead)));
    }
    return std::unexpected(fmt::format("failed parsing safetensors header {}: {}", shown, doc.error().json_message));
  }
  // An array or a number is valid JSON too, but has no tensor names as keys, so it is refused
  // before the loop treats keys as names.
  if (!doc->is_object()) {
    return std::unexpected(
        fmt::format("failed parsing safetensors header {}: invalid type: {}, "
                    "expected a map",
                    shown, doc->type_name()));
  }
  std::vector<std::string> names;
  names.reserve(doc->size());
  for (const auto& [name, value] : doc->items()) {
    // This reserved key holds free-form file information, not a tensor; keeping it would raise the
    // count by one and could take a sample slot.
    if (name != "__metadata__") {
      names.push_back(name);
    }
  }
  return summarize_tensor_names(std::move(names));
}

}  // namespace

std::uint8_t safetensors_layout_hint(std::span<const std::string> names) {
  bool mistral = false;
  bool converted = false;
  bool realtime = false;
  // Flags only ever turn on, so neither the order of the names nor duplicates affect the result,
  // and one matching name is enough to set a flag.
  for (const auto& name : names) {
    mistral = mistral || has_prefix(name, kMistralPrefixes);
    converted = converted || has_prefix(name, kConvertedPrefixes);
    realtime = realtime || has_prefix(name, kRealtimePrefixes);
  }
  // Converted names outweigh realtime ones: converted alone or with realtime gives 1, and adding a
  // Mistral name gives 2. Without converted names, Mistral alone gives 0, realtime alone gives 1,
  // and both together or neither give 2.
  if (converted) {
    return mistral ? kMixedLayoutHint : kConvertedLayoutHint;
  }
  if (mistral) {
    return realtime ? kMixedLayoutHint : kMistralLayoutHint;
  }
  return realtime ? kConvertedLayoutHint : kMixedLayoutHint;
}

SafetensorsHeaderSummary summarize_tensor_names(std::vector<std::string> names) {
  std::stable_sort(names.begin(), names.end());
  SafetensorsHeaderSummary summary;
  // Count and hint must be taken before the list is cut: 300 names report 300 tensors and a hint
  // based on all of them, though only 8 are kept.
  summary.tensor_count = names.size();
  summary.format_hint = safetensors_layout_hint(names);
  // The minimum matters for short lists, since resizing 3 names to 8 would add five empty strings
  // as samples.
  names.resize(std::min<std::size_t>(names.size(), 8));
  summary.sample_keys = std::move(names);
  return summary;
}

std::expected<SafetensorsHeaderSummary, parly::common::Error> read_safetensors_header_summary(
    const std::filesystem::path& weights_path) {
  // Only the exact index name selects the index reader; an index stored under another name is read
  // as a single safetensors file.
  auto summary = weights_path.filename() == kIndexFileName ? read_index(weights_path) : read_single_file(weights_path);
  if (!summary) return std::unexpected(parly::common::Error(std::move(summary.error())));
  return std::move(*summary);
}

}  // namespace voxparly
