// bench-convert: the server's converter on a release-layout file of the real model's size with
// random BF16 weights (written here first, in the release's names): time, peak resident memory
// and bytes per second of the conversion, which runs in a child process so its peak is its own,
// and the quantisation error of the min/max and least-squares fits on a sample of the weights.
//
//   bench-convert [--dir DIR] [--form q4|mxfp8] [--fit lsq|minmax|both] [--dims real|small] [--keep]
//
// The input is read back from the page cache when the machine has the memory to keep it there
// (it was just written); a cold read from disk adds the disk's time.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "common/number_formats.h"
#include "common/release_widths.h"
#include "common/safetensors_writer.h"
#include "serve/model/convert.h"
#include "serve/model/release.h"

namespace {

namespace fs = std::filesystem;
using serve::model::ReleaseDims;

ReleaseDims small_dims() {
  // Only the layer counts and the vocabulary change; the other widths stay those of the released
  // model, so rows keep their real length.
  ReleaseDims d = parly::common::kReleasedModelWidths;
  d.n_layers = 2;
  d.enc_layers = 2;
  d.vocab_size = 4096;
  return d;
}

// The SplitMix64 mixing step, used without running state: the result depends on the input alone,
// so a weight can be computed from its index in any order and on any thread.
std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Roughly normal values (sum of two uniforms) scaled by 1/sqrt(fan_in), with a rare outlier, as
// trained weights have.
float weight_value(std::uint64_t seed, std::uint64_t i, float scale) {
  // Weight i takes the inputs 2i and 2i + 1 after the seed, so no two weights of a tensor share a
  // draw.
  const std::uint64_t a = splitmix(seed + 2 * i);
  const std::uint64_t b = splitmix(seed + 2 * i + 1);
  // The shift leaves 24 bits, which a float holds exactly, and 16777216 is 2^24. Two draws of 0.75
  // give 0.5 times the scale.
  float v = (static_cast<float>(a >> 40) / 16777216.0f + static_cast<float>(b >> 40) / 16777216.0f - 1.0f) * scale;
  // The low 12 bits are all zero about once in 4096 draws. They are not among the 24 bits used
  // above, so the outlier does not depend on the value's size.
  if ((a & 0xFFF) == 0) v *= 8.0f;
  return v;
}

bool write_release(const fs::path& dir, const ReleaseDims& dims) {
  fs::create_directories(dir);
  // Both streams are temporaries, so each file is flushed and closed at the end of its statement.
  std::ofstream(dir / "params.json") << parly::common::release_params_json(dims).dump(2);
  std::ofstream(dir / "tekken.json") << R"({"special_tokens": [], "audio": {"transcription_delay_ms": 480}})";
  const auto table = serve::model::release_tensor_table(dims);
  std::vector<parly::common::SafetensorsEntry> entries;
  for (const auto& t : table) {
    std::uint64_t n = 1;
    for (auto v : t.shape) n *= static_cast<std::uint64_t>(v);
    entries.push_back({t.release_name, "BF16", t.shape, n * 2});
  }
  auto writer = parly::common::SafetensorsWriter::create(dir / "consolidated.safetensors", entries);
  if (!writer) {
    std::cerr << "error: " << writer.error().chain() << "\n";
    return false;
  }
  struct Piece {
    std::size_t tensor;
    std::uint64_t first, count;
  };
  // Tensors are cut into pieces of at most 2^22 elements (8 MiB of BF16) so that one large tensor
  // is shared among the threads. 10,000,000 elements give two full pieces and one of 1,611,392.
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint64_t n = entries[i].byte_size / 2;
    for (std::uint64_t at = 0; at < n; at += 1u << 22)
      pieces.push_back({i, at, std::min<std::uint64_t>(1u << 22, n - at)});
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::jthread> workers;
  // hardware_concurrency may return 0 when the count is unknown; one worker still runs then.
  for (unsigned w = 0; w < std::max(1u, std::thread::hardware_concurrency()); ++w) {
    workers.emplace_back([&] {
      std::vector<std::uint8_t> bytes;
      // The atomic increment hands each piece to exactly one worker, so the ranges written at the
      // same time do not overlap.
      for (std::size_t at; (at = next.fetch_add(1)) < pieces.size();) {
        const Piece& p = pieces[at];
        const auto& t = table[p.tensor];
        const float scale = t.shape.size() >= 2 ? 1.0f / std::sqrt(static_cast<float>(t.shape[1])) : 0.05f;
        bytes.resize(p.count * 2);
        for (std::uint64_t i = 0; i < p.count; ++i) {
          // The seed comes from the tensor's place in the table and the index from the element's
          // place in the tensor. fit_errors repeats this formula, so the two must change together.
          const std::uint16_t bits =
              parly::common::bf16_from_f32(weight_value(p.tensor * 0x1000003ull, p.first + i, scale));
          std::memcpy(bytes.data() + 2 * i, &bits, 2);
        }
        if (!writer->write(t.release_name, p.first * 2, bytes)) failed = true;
      }
    });
  }
  // Destroying the jthreads joins them. This has to come before `failed` is read and the writer
  // finished, or pieces could still be in flight.
  workers.clear();
  return !failed && writer->finish().has_value();
}

struct Run {
  double seconds = 0;
  // In KiB because Linux reports ru_maxrss in that unit.
  long peak_rss_kib = 0;
  bool ok = false;
};

Run convert_in_child(const serve::model::ConversionPlan& plan, const fs::path& out, parly::common::Q4Fit fit) {
  // The old output is removed before the clock starts, so its deletion is not timed.
  fs::remove_all(out);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  // The child has the plan through fork's copy of memory. It leaves by _exit, which runs no exit
  // handlers and does not flush output buffers inherited from the parent a second time.
  if (pid == 0) {
    serve::model::ConvertOptions options;
    options.fit = fit;
    auto done = serve::model::convert_release(plan, out, options);
    if (!done) std::cerr << "error: " << done.error().chain() << "\n";
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  // wait4 reports the usage of this one child; the total that getrusage keeps for children would
  // carry the larger peak of an earlier run into the next.
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_rss_kib = usage.ru_maxrss;
  // A child killed by a signal, for instance for lack of memory, counts as failed too.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// Relative RMS error (error over the values' RMS) of both fits on rows drawn from every quantised
// tensor of the release (the same generator, so no file is read).
void fit_errors(const ReleaseDims& dims) {
  const auto table = serve::model::release_tensor_table(dims);
  double sq_minmax = 0, sq_lsq = 0, sq_values = 0;
  std::size_t tensor = 0;
  for (const auto& t : table) {
    // The index advances for skipped tensors as well, because the seed must match the one
    // write_release used for the same table entry.
    const std::size_t index = tensor++;
    if (t.kind != serve::model::ReleaseTensorKind::quantized) continue;
    const auto cols = static_cast<std::size_t>(t.shape[1]);
    const float scale = 1.0f / std::sqrt(static_cast<float>(cols));
    std::vector<float> row(cols);
    // Eight 4-bit codes fit in one 32-bit word, and `s` and `b` have one entry per group of 64
    // columns: 1280 columns need 160 words and 20 entries. The sizes rely on a column count
    // divisible by 64.
    std::vector<std::uint32_t> packed(cols / 8);
    std::vector<float> s(cols / 64), b(cols / 64);
    for (std::int64_t r = 0; r < std::min<std::int64_t>(t.shape[0], 16); ++r) {
      // The stride spreads the at most 16 rows over the tensor: with 1280 rows the picks begin 0,
      // 239, 478.
      const std::int64_t pick = (r * 7919) % t.shape[0];
      for (std::size_t k = 0; k < cols; ++k) {
        const float v = weight_value(index * 0x1000003ull, static_cast<std::uint64_t>(pick) * cols + k, scale);
        // The trip through BF16 gives the value the file holds, so the rounding to BF16 is not
        // counted as quantisation error.
        row[k] = parly::common::f32_from_bf16(parly::common::bf16_from_f32(v));
        sq_values += static_cast<double>(row[k]) * row[k];
      }
      // Both fits see the same row, and its squares were added to sq_values once, so the two
      // ratios share a divisor.
      for (const auto fit : {parly::common::Q4Fit::MinMax, parly::common::Q4Fit::LeastSquares}) {
        parly::common::quantize_q4_affine_row(row, 64, true, packed, s, b, fit);
        double sq = 0;
        for (std::size_t k = 0; k < cols; ++k) {
          const double d = parly::common::dequantize_q4_affine(packed, s, b, 64, k) - row[k];
          sq += d * d;
        }
        (fit == parly::common::Q4Fit::MinMax ? sq_minmax : sq_lsq) += sq;
      }
    }
  }
  // The element counts cancel in the quotient of the sums, which leaves the error's RMS over the
  // values' RMS for all sampled rows together.
  std::cout << fmt::format("4-bit error on sampled rows (relative RMS): min/max {:.5f}, least squares {:.5f}\n",
                           std::sqrt(sq_minmax / sq_values), std::sqrt(sq_lsq / sq_values));
}

}  // namespace

// Exits with 2 for an unknown option, and with 1 when writing, planning or any conversion fails.
int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "parly-bench-convert";
  std::string form = "q4", fits = "both", dims_name = "real";
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Advances `i` past the operand, so the loop does not read it as an option.
    const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--dir")
      dir = value();
    else if (a == "--form")
      form = value();
    else if (a == "--fit")
      fits = value();
    else if (a == "--dims")
      dims_name = value();
    else if (a == "--keep")
      keep = true;
    else {
      std::cerr << "usage: bench-convert [--dir DIR] [--form q4|mxfp8] [--fit lsq|minmax|both] [--dims real|small] "
                   "[--keep]\n";
      return 2;
    }
  }
  const ReleaseDims dims = dims_name == "small" ? small_dims() : parly::common::kReleasedModelWidths;
  const fs::path release = dir / "release";
  // A release left by an earlier run with --keep is used as it is, and the writing is skipped.
  if (!fs::exists(release / "consolidated.safetensors")) {
    const auto start = std::chrono::steady_clock::now();
    if (!write_release(release, dims)) return 1;
    std::cout << fmt::format("wrote the random release in {:.1f} s\n",
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const auto form_value = form == "mxfp8" ? serve::model::ConvertForm::mxfp8 : serve::model::ConvertForm::q4;
  // Planned once in the parent, so planning is outside the measured time and both fits convert
  // from the same plan.
  auto plan = serve::model::plan_release_conversion(release, form_value);
  if (!plan) {
    std::cerr << "error: " << plan.error().chain() << "\n";
    return 1;
  }
  std::cout << fmt::format("release: {} tensors, {:.2f} GB of weights; converted: {:.2f} GB; {} cores; load {}\n",
                           plan->tensors.size(), static_cast<double>(plan->source_bytes) / 1e9,
                           static_cast<double>(plan->output_bytes) / 1e9, std::thread::hardware_concurrency(), [] {
                             // The first field is the one-minute load average, printed because
                             // other work on the machine would distort the timings.
                             std::ifstream in("/proc/loadavg");
                             std::string l;
                             std::getline(in, l);
                             return l.substr(0, l.find(' '));
                           }());
  std::cout << "| form | fit | seconds | peak RSS (MiB) | input GB/s |\n|---|---|---|---|---|\n";
  std::vector<parly::common::Q4Fit> runs;
  if (fits != "lsq") runs.push_back(parly::common::Q4Fit::MinMax);
  if (fits != "minmax") runs.push_back(parly::common::Q4Fit::LeastSquares);
  // mxfp8 gets a single run: of two fits only the first is kept. The list has at least one entry
  // by now, since `fits` cannot equal both names above.
  if (form_value == serve::model::ConvertForm::mxfp8) runs.resize(1);
  bool ok = true;
  for (const auto fit : runs) {
    const Run r = convert_in_child(*plan, dir / "converted", fit);
    // A failed run still prints its row and the next fit still runs; the failure shows in the exit
    // code.
    ok = ok && r.ok;
    std::cout << fmt::format("| {} | {} | {:.1f} | {} | {:.2f} |\n", form,
                             fit == parly::common::Q4Fit::MinMax ? "min/max" : "least squares", r.seconds,
                             r.peak_rss_kib / 1024, static_cast<double>(plan->source_bytes) / 1e9 / r.seconds)
              << std::flush;
  }
  if (form_value == serve::model::ConvertForm::q4) fit_errors(dims);
  // This removes the whole directory, the random release included, so the next run has to write it
  // again.
  if (!keep) fs::remove_all(dir);
  return ok ? 0 : 1;
}
