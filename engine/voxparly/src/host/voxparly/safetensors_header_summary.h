// A look at a model's weights before loading them: how many tensors, the first few names and
// which naming layout they follow, from one safetensors header or a sharded index. No tensor data
// and no tensor runtime are involved, so the server can report it while checking a model folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace voxparly {

// Naming layout of the tensors: 0 Mistral, 1 converted, 2 mixed or unrecognised.
inline constexpr std::uint8_t kMistralLayoutHint = 0;
inline constexpr std::uint8_t kConvertedLayoutHint = 1;
inline constexpr std::uint8_t kMixedLayoutHint = 2;

struct SafetensorsHeaderSummary {
  std::vector<std::string> sample_keys;  // at most 8: the smallest names in byte order
  std::size_t tensor_count = 0;
  std::uint8_t format_hint = kMixedLayoutHint;

  bool operator==(const SafetensorsHeaderSummary&) const = default;
};

// Reads `model.safetensors.index.json` (by file name) or one safetensors file. Errors are the
// system's messages, e.g. "failed reading safetensors header length {path}: {error}".
std::expected<SafetensorsHeaderSummary, parly::common::Error> read_safetensors_header_summary(
    const std::filesystem::path& weights_path);

// The layout hint of a set of tensor names (the rule behind format_hint).
std::uint8_t safetensors_layout_hint(std::span<const std::string> names);

// Sorts the names and builds the summary from them.
SafetensorsHeaderSummary summarize_tensor_names(std::vector<std::string> names);

}  // namespace voxparly
