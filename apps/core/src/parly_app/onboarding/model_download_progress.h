// What the server program's `model download` / `model convert` print under --json while they work
// (one progress object per line, the final result last), read into the model step's bar and status
// text, and the plain sentence of a download that failed. Pure functions over text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parly::app {

struct ModelDownloadProgress {
  enum class Phase { download, convert };
  Phase phase = Phase::download;
  std::string file;
  double bytes = 0;
  std::optional<double> total;
  std::optional<double> bytesPerSecond;
  std::optional<double> secondsLeft;
  friend bool operator==(const ModelDownloadProgress&, const ModelDownloadProgress&) = default;
};

// One line `{"progress":{"phase":...,"file":...,"bytes":...,"total":...,"bytes_per_second":...,
// "seconds_left":...}}`; nothing for any other line (the final result, plain text, a broken line).
std::optional<ModelDownloadProgress> parseModelDownloadProgress(std::string_view line);

// The bar's value for a progress line: the download fills 0 to 0.8, the conversion 0.8 to 0.95.
double modelDownloadFraction(const ModelDownloadProgress& progress);

// "Downloading… 1.2 GB of 8.9 GB, 45.0 MB/s, about 3 min left" or "Converting… 40%".
std::string modelDownloadProgressText(const ModelDownloadProgress& progress);

// The step's text of a failed download: a plain sentence with the host it tried, from the command's
// output (its final JSON result's "error", else its last line). "The download failed. Check the
// network connection, then try again." when nothing says more.
std::string modelDownloadFailureSentence(std::string_view output);

}  // namespace parly::app
