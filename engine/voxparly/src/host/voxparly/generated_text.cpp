// Generated ids to text, the steering ids, and the token histogram. The histogram is a diagnostic
// that must never disturb decoding: its file errors are swallowed and it keeps no state.
#include "host/voxparly/generated_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/file_descriptor.h"
#include "common/utf8.h"

namespace voxparly {

namespace {

// Turns a run's generated ids into text and a one-line statistics record. TokenizerSlot parses its
// file the first time an id has to be resolved and then answers from the stored tokenizer, so the
// end-of-sequence lookup and decoding share one load. The histogram path runs one way:
// generated_token_histogram computes the counts and strings, token_histogram_line formats them as
// JSON, and append_diagnostic_line writes that to disk before the same figures go to the log.
// Tokenizer failures travel back as Error values, while histogram calls return nothing to their
// caller.
constexpr std::int32_t kAffineQ4PadTokenId = 32;

}  // namespace

void append_diagnostic_line(const std::filesystem::path& path, std::string_view line) {
  // O_APPEND places every write at the current end of the file, so earlier lines are kept. The
  // descriptor object owns the handle through both the early return and the normal exit.
  const parly::common::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!file.valid()) {
    return;
  }
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // write may accept only part of the line, so the loop advances by what was taken. With 100
    // bytes and a first write of 60, the second pass offers the remaining 40.
    const ssize_t n = ::write(file.get(), data, left);
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are offered again; any other error
      // drops the rest of the line.
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    // A write that takes nothing would take nothing again: give up rather than spin.
    if (n == 0) {
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::expected<const TekkenTokenizer*, Error> TokenizerSlot::ensure_tokenizer_loaded() {
  if (tokenizer_) {
    // The pointer refers to the tokenizer stored inside this slot, so callers must not keep it
    // beyond the slot's life or across an assignment to the slot.
    return &*tokenizer_;
  }
  if (!path_) {
    return std::unexpected(Error("voxparly backend requires a Tekken tokenizer path"));
  }
  auto loaded = TekkenTokenizer::from_file(*path_);
  if (!loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  tokenizer_ = std::move(*loaded);
  return &*tokenizer_;
}

std::expected<std::optional<std::int32_t>, Error> TokenizerSlot::tokenizer_eos_id() {
  // Tested before loading because a missing path is a normal "no id" answer here, whereas
  // ensure_tokenizer_loaded would report it as an error.
  if (!path_) {
    return std::optional<std::int32_t>{};
  }
  auto tokenizer = ensure_tokenizer_loaded();
  if (!tokenizer) {
    return std::unexpected(std::move(tokenizer.error()));
  }
  const auto id = (*tokenizer)->control_token_id("</s>");
  if (!id) {
    return std::optional<std::int32_t>{};
  }
  // The tokenizer's ids are unsigned but the runtime's are signed. 2147483647 is the largest value
  // that fits; 2147483648 would turn into a negative id in the cast below.
  if (*id > 2147483647u) {
    return std::unexpected(Error(fmt::format("EOS token id out of i32 range: {}", *id)));
  }
  return std::optional<std::int32_t>{static_cast<std::int32_t>(*id)};
}

std::expected<std::string, Error> TokenizerSlot::decode_generated_token_ids(std::span<const std::int32_t> ids) {
  std::vector<std::uint32_t> unsigned_ids;
  unsigned_ids.reserve(ids.size());
  for (const std::int32_t id : ids) {
    // Without this test the cast would turn -1 into 4294967295 and the error would no longer name
    // the id that was generated.
    if (id < 0) {
      return std::unexpected(Error(fmt::format("generated token id out of range: {}", id)));
    }
    unsigned_ids.push_back(static_cast<std::uint32_t>(id));
  }
  auto tokenizer = ensure_tokenizer_loaded();
  if (!tokenizer) {
    return std::unexpected(std::move(tokenizer.error()));
  }
  auto text = (*tokenizer)->decode(unsigned_ids);
  if (!text) {
    return std::unexpected(std::move(text.error()).context("voxparly tokenizer decode failed"));
  }
  return std::move(*text);
}

std::optional<std::int32_t> spec_pad_token_id(std::optional<std::int32_t> switch_id,
                                              const std::optional<config::ModelConfigSummary>& summary) {
  if (switch_id) {
    return switch_id;
  }
  const auto quantization = config::QuantizationConfig::from_model_summary(summary);
  // All three conditions must hold: a 4-bit affine model with group size 64 gives 32, while an
  // 8-bit one, or a group size of 0, falls through to no pad id.
  if (quantization && quantization->mode == config::QuantizationMode::Affine && quantization->bits == 4 &&
      quantization->group_size != 0) {
    return kAffineQ4PadTokenId;
  }
  return std::nullopt;
}

GeneratedTokenHistogram generated_token_histogram(std::span<const std::int32_t> ids) {
  GeneratedTokenHistogram h;
  h.total = ids.size();
  // An ordered map, because its ascending ids are what the stable sort below preserves among equal
  // counts. A hash map would make the order of ties arbitrary.
  std::map<std::int32_t, std::uint64_t> counts;
  for (const std::int32_t id : ids) {
    ++counts[id];
  }
  h.unique = counts.size();
  std::vector<std::pair<std::int32_t, std::uint64_t>> sorted(counts.begin(), counts.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });

  const std::size_t shown = std::min<std::size_t>(8, sorted.size());
  for (std::size_t i = 0; i < shown; ++i) {
    const auto [id, count] = sorted[i];
    // The total cannot be zero here: the loop body runs only when at least one id was counted.
    const double percent = static_cast<double>(count) * 100.0 / static_cast<double>(h.total);
    h.top += fmt::format("{}{}x{}({:.1f}%)", i == 0 ? "" : " ", id, count, percent);
  }

  // Collects the lengths of unbroken stretches of the most frequent id. For 7,7,7,2,7 the top id
  // is 7 and the runs are 3 and 1.
  if (!sorted.empty()) {
    const std::int32_t top_id = sorted.front().first;
    std::vector<std::uint64_t> runs;
    std::uint64_t current = 0;
    for (const std::int32_t id : ids) {
      if (id == top_id) {
        ++current;
      } else if (current > 0) {
        runs.push_back(current);
        current = 0;
      }
    }
    // A run that reaches the end of the ids has no different id after it to close it, so it is
    // stored here.
    if (current > 0) {
      runs.push_back(current);
    }
    std::sort(runs.begin(), runs.end());
    // The top id occurs at least once, so n is at least 1 and neither the mean nor the indexing
    // below can fail. Percentiles are picked by index without interpolation: ten sorted runs give
    // p50 from index 5 and p90 from index 9, which is also the maximum.
    const std::size_t n = runs.size();
    std::uint64_t sum = 0;
    for (const auto r : runs) {
      sum += r;
    }
    const double mean = static_cast<double>(sum) / static_cast<double>(n);
    h.runs = fmt::format("id={} runs={} mean={:.1f} p50={} p90={} max={}", top_id, n, mean, runs[n / 2],
                         runs[n * 9 / 10], runs[n - 1]);
  }

  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) {
      h.ids.push_back(',');
    }
    h.ids += std::to_string(ids[i]);
  }
  return h;
}

std::string token_histogram_line(const GeneratedTokenHistogram& h, const SpeculationCounters& counters) {
  // Written as the texts are, without escaping: they hold only digits, letters and punctuation
  // that JSON strings accept.
  return fmt::format(
      R"({{"total":{},"unique":{},"top":"{}","runs":"{}","specVerifies":{},"specDrafted":{},"specAccepted":{},"ids":"{}"}})",
      h.total, h.unique, h.top, h.runs, counters.verifies, counters.drafted, counters.accepted, h.ids);
}

void maybe_log_generated_token_histogram(std::span<const std::int32_t> ids, const SpeculationCounters& counters,
                                         bool enabled, const std::optional<std::string>& histogram_file) {
  if (!enabled) {
    return;
  }
  const GeneratedTokenHistogram h = generated_token_histogram(ids);
  if (histogram_file) {
    const std::string_view trimmed = parly::common::trim_whitespace(*histogram_file);
    if (!trimmed.empty()) {
      // The newline joins the line before the call so that both are offered to the file in a
      // single write.
      append_diagnostic_line(std::string(trimmed), token_histogram_line(h, counters) + "\n");
    }
  }
  spdlog::info(
      "generated token histogram total_generated={} unique_ids={} top_ids=\"{}\" "
      "top_runs=\"{}\"",
      h.total, h.unique, h.top, h.runs);
}

void maybe_log_generated_token_histogram(std::span<const std::int32_t> ids, const SpeculationCounters& counters,
                                         bool enabled) {
  if (!enabled) {
    return;
  }
  std::optional<std::string> file;
  // An unset variable leaves the file empty, so only the log message is produced. The value is
  // copied into a string at once, so later changes to the environment don't affect this call.
  if (const char* value = std::getenv("PARLY_VOXPARLY_TOKEN_HISTOGRAM_FILE")) {
    file = value;
  }
  maybe_log_generated_token_histogram(ids, counters, enabled, file);
}

}  // namespace voxparly
