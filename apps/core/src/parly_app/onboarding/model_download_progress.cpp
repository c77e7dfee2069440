// Reading the model command's progress lines and its failure.
#include "parly_app/onboarding/model_download_progress.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/utf8.h"

namespace parly::app {

namespace {

std::optional<double> number(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  return value;
}

std::string bytesText(double bytes) {
  if (bytes >= 1e9) return fmt::format("{:.1f} GB", bytes / 1e9);
  if (bytes >= 1e6) return fmt::format("{:.1f} MB", bytes / 1e6);
  if (bytes >= 1e3) return fmt::format("{:.0f} kB", bytes / 1e3);
  return fmt::format("{:.0f} bytes", bytes);
}

std::string timeLeftText(double seconds) {
  if (seconds < 60) return fmt::format("about {:.0f} s left", std::max(1.0, std::round(seconds)));
  if (seconds < 3600) return fmt::format("about {:.0f} min left", std::round(seconds / 60));
  return fmt::format("about {:.1f} h left", seconds / 3600);
}

// The host of the first http(s) address in a text.
std::optional<std::string> hostIn(std::string_view text) {
  for (const std::string_view scheme : {"https://", "http://"}) {
    const auto at = text.find(scheme);
    if (at == std::string_view::npos) continue;
    std::string_view rest = text.substr(at + scheme.size());
    const auto end = rest.find_first_of("/:?# \"'");
    rest = rest.substr(0, end);
    if (!rest.empty()) return std::string(rest);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ModelDownloadProgress> parseModelDownloadProgress(std::string_view line) {
  const auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  const auto it = parsed.find("progress");
  if (it == parsed.end() || !it->is_object()) return std::nullopt;
  const auto& p = *it;
  ModelDownloadProgress out;
  const auto phase = p.find("phase");
  if (phase == p.end() || !phase->is_string()) return std::nullopt;
  if (*phase == "download") {
    out.phase = ModelDownloadProgress::Phase::download;
  } else if (*phase == "convert") {
    out.phase = ModelDownloadProgress::Phase::convert;
  } else {
    return std::nullopt;
  }
  if (const auto file = p.find("file"); file != p.end() && file->is_string()) out.file = file->get<std::string>();
  const auto bytes = number(p, "bytes");
  if (!bytes) return std::nullopt;
  out.bytes = *bytes;
  out.total = number(p, "total");
  if (out.total && *out.total <= 0) out.total.reset();
  out.bytesPerSecond = number(p, "bytes_per_second");
  out.secondsLeft = number(p, "seconds_left");
  return out;
}

double modelDownloadFraction(const ModelDownloadProgress& progress) {
  const double part = progress.total ? std::clamp(progress.bytes / *progress.total, 0.0, 1.0) : 0.0;
  return progress.phase == ModelDownloadProgress::Phase::download ? 0.8 * part : 0.8 + 0.15 * part;
}

std::string modelDownloadProgressText(const ModelDownloadProgress& progress) {
  if (progress.phase == ModelDownloadProgress::Phase::convert) {
    std::string text = "Converting the model…";
    if (progress.total) text += fmt::format(" {:.0f}%", 100.0 * std::clamp(progress.bytes / *progress.total, 0.0, 1.0));
    if (progress.secondsLeft) text += ", " + timeLeftText(*progress.secondsLeft);
    return text;
  }
  std::string text = "Downloading… " + bytesText(progress.bytes);
  if (progress.total) text += " of " + bytesText(*progress.total);
  if (progress.bytesPerSecond && *progress.bytesPerSecond > 0)
    text += ", " + bytesText(*progress.bytesPerSecond) + "/s";
  if (progress.secondsLeft) text += ", " + timeLeftText(*progress.secondsLeft);
  return text;
}

std::string modelDownloadFailureSentence(std::string_view output) {
  // The reason: the final result's error, else the last line that is not a progress line.
  std::string reason;
  // The host the command last named (its "downloading <repo> from <address>" line), for a reason
  // that names none.
  std::optional<std::string> namedHost;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = common::trim_whitespace(output.substr(0, end));
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.empty() || !common::is_valid_utf8(line) || parseModelDownloadProgress(line)) continue;
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      if (const auto error = parsed.find("error"); error != parsed.end()) {
        if (error->is_string()) reason = error->get<std::string>();
        if (error->is_object() && error->contains("message") && (*error)["message"].is_string())
          reason = (*error)["message"].get<std::string>();
      }
      continue;
    }
    if (auto named = hostIn(line)) namedHost = std::move(named);
    reason = std::string(line);
  }
  if (reason.starts_with("error: ")) reason.erase(0, 7);
  auto host = hostIn(reason);
  if (!host && !reason.empty()) host = namedHost;
  // The cause follows the address (what was fetched, and from where, comes before it).
  std::string cause = reason;
  const auto address = std::min(reason.find("https://"), reason.find("http://"));
  if (address != std::string::npos) {
    const auto colon = reason.find(": ", address);
    cause = colon == std::string::npos ? std::string() : reason.substr(colon + 2);
  }
  if (cause.size() > 120) {
    std::size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(cause[cut]) & 0xC0) == 0x80) --cut;
    cause = cause.substr(0, cut) + "…";
  }
  std::string sentence = host ? "The download from " + *host + " failed" : std::string("The download failed");
  if (!cause.empty()) sentence += ": " + cause;
  if (!sentence.ends_with('.')) sentence += ".";
  sentence += " Check the network connection, then try again.";
  return sentence;
}

}  // namespace parly::app
