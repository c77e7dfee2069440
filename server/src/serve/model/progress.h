// Progress of a long step (a file's download, a conversion) for the person or program watching:
// with --json one object per line on standard output,
//   {"progress":{"phase":"download","file":"consolidated.safetensors","bytes":123,"total":456,
//                "bytes_per_second":789.5,"seconds_left":12.3}}
// otherwise a line on standard error now and then ("downloading consolidated.safetensors: 1.2 of
// 8.9 GB, 140.0 MB/s, 55 s left"). The last line always reports the whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

#include <nlohmann/json.hpp>

namespace serve::model {

struct ProgressFigures {
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  double bytes_per_second = 0.0;
  double seconds_left = 0.0;
};

// Rate from the bytes done since the start (`seconds` elapsed), time left at that rate; a rate of
// zero gives no time left (0). Pure, for tests.
ProgressFigures progress_figures(std::uint64_t bytes, std::uint64_t total, double seconds);

// The machine-readable line (without its line feed).
nlohmann::ordered_json progress_json(std::string_view phase, std::string_view file, const ProgressFigures& figures);

class ProgressReporter {
 public:
  // `verb` is the word of the text line ("downloading", "converting").
  ProgressReporter(bool json, std::ostream& out, std::ostream& err, std::string phase, std::string verb,
                   std::string file, std::uint64_t total);

  // Reports at most a few times a second (text: every few seconds); `force` reports now.
  void update(std::uint64_t bytes, bool force = false);
  // Bytes already there before this run (a resumed download): not counted in the rate.
  void set_base(std::uint64_t bytes) { base_ = bytes; }

 private:
  bool json_;
  std::ostream& out_;
  std::ostream& err_;
  std::string phase_;
  std::string verb_;
  std::string file_;
  std::uint64_t total_;
  std::uint64_t base_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  bool reported_ = false;
};

}  // namespace serve::model
