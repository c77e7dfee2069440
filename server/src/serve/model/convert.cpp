/*
 * Turns a release folder's weights into the layout the engine runs, quantised to 4-bit affine or
 * MXFP8, and places the result in the model cache. plan_release_conversion checks the folder
 * against params.json and sizes the output without writing; convert_release then cuts the tensors
 * into items that worker threads read from one mapping and write at computed offsets.
 * convert_release_into_cache wraps both with a disk check, a work folder, the install and the
 * optional activation. converted_release_in_cache looks for an earlier conversion by a key of the
 * weights and converts when there is none.
 */
#include "serve/model/convert.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <openssl/evp.h>
#include <ostream>
#include <mutex>
#include <thread>

#include "common/atomic_file.h"
#include "common/file_descriptor.h"
#include "common/safetensors_header.h"
#include "common/safetensors_writer.h"
#include "common/strict_json.h"
#include "common/text_file.h"
#include "common/try.h"
#include "serve/model/cache.h"
#include "serve/model/checks.h"
#include "serve/model/hf.h"
#include "serve/model/inventory.h"
#include "serve/model/mirror.h"
#include "serve/model/progress.h"
#include "serve/paths.h"

namespace serve::model {
namespace fs = std::filesystem;

namespace {

using parly::common::bf16_from_f32;
using parly::common::f32_from_bf16;

constexpr std::uint64_t kGroupQ4 = 64;
constexpr std::uint64_t kGroupMxfp8 = 32;
// Elements a worker converts at a time: a few megabytes of input.
constexpr std::uint64_t kItemElements = std::uint64_t{1} << 20;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// Holds the key of the weights a folder was converted from. Its presence alone tells
// converted_release_in_cache that the folder's name may be used again for a new conversion.
constexpr const char* kSourceRecordFile = "converted-from.json";

struct SourceTensor {
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::uint64_t begin = 0;  // absolute file offsets
  std::uint64_t end = 0;
};

// An empty shape gives 1, the count of a scalar, and a zero dimension gives 0.
std::uint64_t elements(const std::vector<std::int64_t>& shape) {
  std::uint64_t n = 1;
  for (const auto v : shape) n *= static_cast<std::uint64_t>(v);
  return n;
}

std::expected<nlohmann::json, Error> read_json_file(const fs::path& path) {
  auto text = parly::common::read_regular_text_file(path);
  if (!text) return std::unexpected(Error(fmt::format("failed reading {}: {}", path.string(), text.error().message)));
  auto doc = parly::common::parse_json_strict(*text);
  if (!doc) return std::unexpected(Error(fmt::format("failed parsing {}: {}", path.string(), doc.error().message)));
  return std::move(*doc);
}

struct ReleaseHeader {
  std::map<std::string, SourceTensor> tensors;
  std::uint64_t file_size = 0;
};

// Parses the header and leaves the tensor data unread, so it stays cheap on large weights. The
// size comes from the same descriptor as the header, so both describe one file even if the path is
// replaced meanwhile.
std::expected<ReleaseHeader, Error> read_release_header(const fs::path& path) {
  auto fd = parly::common::open_regular_file(path);
  if (!fd) return std::unexpected(fd.error().context(fmt::format("failed opening {}", path.string())));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(Error(fmt::format("failed reading {}: {}", path.string(), std::strerror(errno))));
  }
  const auto bad = [&](std::string why) {
    return std::unexpected(Error(fmt::format("release weights file {} is unreadable: {}", path.string(), why)));
  };
  auto length = parly::common::read_safetensors_header_length(fd->get());
  if (!length) return bad(length.error().text("the file ends before its header"));
  if (auto fits = parly::common::check_safetensors_header_fits(fd->get(), *length); !fits) {
    return bad(fits.error().text("the file ends inside its header"));
  }
  auto header = parly::common::read_safetensors_header_json(fd->get(), *length);
  if (!header) {
    return bad(header.error().read ? header.error().read->text("the file ends inside its header")
                                   : header.error().json_message);
  }
  if (!header->is_object()) return bad("the header is not a JSON object");
  ReleaseHeader out;
  out.file_size = static_cast<std::uint64_t>(st.st_size);
  // The data follows an 8-byte length and the JSON, and data_offsets count from there. With a
  // header of 1000 bytes, offsets [0, 256] become file bytes 1008 to 1264.
  const std::uint64_t data_start = 8 + *length;
  for (const auto& [name, info] : header->items()) {
    // Safetensors keeps free-form strings under this key, not a tensor, so the entry would fail
    // the checks below.
    if (name == "__metadata__") continue;
    const auto dtype = info.is_object() ? info.find("dtype") : info.end();
    const auto shape = info.is_object() ? info.find("shape") : info.end();
    const auto offsets = info.is_object() ? info.find("data_offsets") : info.end();
    if (dtype == info.end() || !dtype->is_string() || shape == info.end() || !shape->is_array() ||
        offsets == info.end() || !offsets->is_array() || offsets->size() != 2 || !(*offsets)[0].is_number_unsigned() ||
        !(*offsets)[1].is_number_unsigned()) {
      return bad(fmt::format("tensor {} has a malformed header entry", name));
    }
    SourceTensor t;
    t.dtype = dtype->get<std::string>();
    for (const auto& v : *shape) {
      if (!v.is_number_unsigned()) return bad(fmt::format("tensor {} has a malformed shape", name));
      t.shape.push_back(v.get<std::int64_t>());
    }
    t.begin = data_start + (*offsets)[0].get<std::uint64_t>();
    t.end = data_start + (*offsets)[1].get<std::uint64_t>();
    out.tensors.emplace(name, std::move(t));
  }
  return out;
}

bool converted_name(std::string_view name) {
  return name.starts_with("encoder.") || name.starts_with("decoder.");
}

std::uint64_t group_of(ConvertForm form) {
  return form == ConvertForm::q4 ? kGroupQ4 : kGroupMxfp8;
}

// The output tensors of one release tensor.
void output_entries(const ReleaseTensor& t, const SourceTensor& s, ConvertForm form,
                    std::vector<parly::common::SafetensorsEntry>& out) {
  const auto size = [](std::string_view dtype, const std::vector<std::int64_t>& shape) {
    return elements(shape) * parly::common::safetensors_dtype_size(dtype);
  };
  const auto add = [&](std::string name, std::string dtype, std::vector<std::int64_t> shape) {
    const std::uint64_t bytes = size(dtype, shape);
    out.push_back({std::move(name), std::move(dtype), std::move(shape), bytes});
  };
  switch (t.kind) {
    case ReleaseTensorKind::plain:
      add(t.engine_name, s.dtype, t.shape);
      break;
    case ReleaseTensorKind::transposed:
      add(t.engine_name, s.dtype, {t.shape[0], t.shape[2], t.shape[1]});
      break;
    case ReleaseTensorKind::quantized: {
      const std::int64_t rows = t.shape[0];
      const std::int64_t cols = t.shape[1];
      if (form == ConvertForm::q4) {
        // Eight 4-bit values fill one word, so a row of 1280 columns becomes 160 words, 20 scales
        // and 20 biases. The divisions are exact because plan_release_conversion turns away column
        // counts that are not a multiple of the group.
        add(t.engine_name + ".weight", "U32", {rows, cols / 8});
        add(t.engine_name + ".scales", "BF16", {rows, cols / 64});
        add(t.engine_name + ".biases", "BF16", {rows, cols / 64});
      } else {
        // Four 8-bit values fill a word: 1280 columns give 320 words and 40 one-byte scales, with
        // no biases.
        add(t.engine_name + ".weight", "U32", {rows, cols / 4});
        add(t.engine_name + ".scales", "U8", {rows, cols / 32});
      }
      break;
    }
  }
}

// One piece of work: rows [first, last) of a quantised tensor, or a whole plain one.
struct WorkItem {
  // Both pointers are borrowed, from the plan's table and from the header map in convert_release,
  // which have to outlive the workers.
  const ReleaseTensor* tensor = nullptr;
  const SourceTensor* source = nullptr;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

class Mapping {
 public:
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  // To be called once per object: a second call would overwrite data_ and lose the first mapping.
  // The mapping stays valid after the descriptor is closed. mmap refuses a size of zero, which
  // comes back as an error.
  std::expected<void, Error> map(const fs::path& path, std::uint64_t size) {
    auto fd = parly::common::open_regular_file(path);
    if (!fd) return std::unexpected(fd.error().context(fmt::format("failed opening {}", path.string())));
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd->get(), 0);
    if (p == MAP_FAILED) {
      return std::unexpected(Error(fmt::format("failed mapping {}: {}", path.string(), std::strerror(errno))));
    }
    data_ = static_cast<std::uint8_t*>(p);
    size_ = size;
    return {};
  }
  const std::uint8_t* data() const { return data_; }
  // Lets the kernel drop the pages of a converted range from this process.
  void release(std::uint64_t begin, std::uint64_t end) const {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // madvise needs a page-aligned start, so the range widens to whole pages: with 4096-byte
    // pages, bytes 5000 to 9000 become 4096 to 12288. Another worker may still be reading a page
    // at the edge; it then faults in again from the file with the same bytes.
    const std::uint64_t from = begin / page * page;
    const std::uint64_t to = std::min<std::uint64_t>((end + page - 1) / page * page, size_);
    if (to > from) ::madvise(data_ + from, to - from, MADV_DONTNEED);
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

// A dtype other than F32 is read as BF16, which holds because the plan lets only these two
// through. memcpy is used because a tensor's start depends on the header's length and need not be
// aligned.
void load_floats(const std::uint8_t* src, std::string_view dtype, std::uint64_t count, float* out) {
  if (dtype == "F32") {
    std::memcpy(out, src, count * 4);
    return;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint16_t bits;
    std::memcpy(&bits, src + 2 * i, 2);
    out[i] = f32_from_bf16(bits);
  }
}

std::vector<std::uint8_t> bf16_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> out(values.size() * 2);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t bits = bf16_from_f32(values[i]);
    std::memcpy(out.data() + 2 * i, &bits, 2);
  }
  return out;
}

template <typename T>
std::span<const std::uint8_t> byte_span(const std::vector<T>& v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T)};
}

// Reads the item's part of the mapping and writes it to its own place in the output tensors. Items
// do not share rows, so the byte ranges of concurrent calls do not overlap. Plain and transposed
// tensors come as one item and keep their element type; quantised ones go through float.
std::expected<void, Error> convert_item(const WorkItem& item, const Mapping& input, ConvertForm form,
                                        parly::common::Q4Fit fit, const parly::common::SafetensorsWriter& writer) {
  const ReleaseTensor& t = *item.tensor;
  const SourceTensor& s = *item.source;
  const std::uint8_t* src = input.data() + s.begin;
  const std::uint64_t elem = parly::common::safetensors_dtype_size(s.dtype);
  if (t.kind == ReleaseTensorKind::plain) {
    return writer.write(t.engine_name, 0, {src, s.end - s.begin});
  }
  if (t.kind == ReleaseTensorKind::transposed) {
    const auto out_ch = static_cast<std::uint64_t>(t.shape[0]);
    const auto in_ch = static_cast<std::uint64_t>(t.shape[1]);
    const auto k = static_cast<std::uint64_t>(t.shape[2]);
    std::vector<std::uint8_t> out(s.end - s.begin);
    for (std::uint64_t o = 0; o < out_ch; ++o) {
      for (std::uint64_t i = 0; i < in_ch; ++i) {
        for (std::uint64_t j = 0; j < k; ++j) {
          // Element (o, i, j) moves to (o, j, i). With shape {2, 3, 4}, element (1, 0, 2) is read
          // at index (1*3+0)*4+2 = 14 and written at (1*4+2)*3+0 = 18.
          std::memcpy(out.data() + ((o * k + j) * in_ch + i) * elem, src + ((o * in_ch + i) * k + j) * elem, elem);
        }
      }
    }
    return writer.write(t.engine_name, 0, out);
  }
  const auto cols = static_cast<std::uint64_t>(t.shape[1]);
  const auto rows = static_cast<std::uint64_t>(item.last - item.first);
  const auto first = static_cast<std::uint64_t>(item.first);
  std::vector<float> values(rows * cols);
  load_floats(src + first * cols * elem, s.dtype, rows * cols, values.data());
  if (form == ConvertForm::q4) {
    const std::uint64_t groups = cols / kGroupQ4;
    std::vector<std::uint32_t> packed(rows * cols / 8);
    std::vector<float> scales(rows * groups), biases(rows * groups);
    // Groups do not cross rows, so where a tensor is cut into items has no effect on the result.
    for (std::uint64_t r = 0; r < rows; ++r) {
      parly::common::quantize_q4_affine_row(std::span<const float>(values).subspan(r * cols, cols), kGroupQ4, true,
                                            std::span(packed).subspan(r * cols / 8, cols / 8),
                                            std::span(scales).subspan(r * groups, groups),
                                            std::span(biases).subspan(r * groups, groups), fit);
    }
    // Offsets are bytes within each output tensor: a row takes cols/2 bytes of weights, and 2
    // bytes per group in each of scales and biases. An item starting at row 819 of a tensor 1280
    // columns wide writes at 524160 for the weights and at 32760 for the other two.
    if (auto w = writer.write(t.engine_name + ".weight", first * cols / 2, byte_span(packed)); !w) return w;
    if (auto w = writer.write(t.engine_name + ".scales", first * groups * 2, bf16_bytes(scales)); !w) return w;
    return writer.write(t.engine_name + ".biases", first * groups * 2, bf16_bytes(biases));
  }
  const std::uint64_t groups = cols / kGroupMxfp8;
  std::vector<std::uint32_t> packed(rows * cols / 4);
  std::vector<std::uint8_t> scales(rows * groups);
  for (std::uint64_t r = 0; r < rows; ++r) {
    parly::common::quantize_mxfp8_row(std::span<const float>(values).subspan(r * cols, cols),
                                      std::span(packed).subspan(r * cols / 4, cols / 4),
                                      std::span(scales).subspan(r * groups, groups));
  }
  if (auto w = writer.write(t.engine_name + ".weight", first * cols, byte_span(packed)); !w) return w;
  return writer.write(t.engine_name + ".scales", first * groups, scales);
}

std::expected<void, Error> write_text(const fs::path& path, const std::string& text) {
  return parly::common::replace_file_atomically(path, text, 0644);
}

// The error_code form keeps a filesystem error from being thrown out of WorkFolder's destructor. A
// path that does not exist counts as removed.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace

std::string_view default_converted_name(ConvertForm form) {
  return form == ConvertForm::q4 ? "model-4bit" : "model-mxfp8";
}

// Writes nothing and reads no tensor data, so a folder that cannot be converted is refused before
// disk space is spent. On success the release holds exactly the tensors of the table, with the
// expected shapes, data ranges inside the file and a supported element type.
std::expected<ConversionPlan, Error> plan_release_conversion(const fs::path& source_dir, ConvertForm form) {
  std::error_code ec;
  if (!fs::is_directory(source_dir, ec)) {
    return std::unexpected(Error(fmt::format("release folder {} does not exist", source_dir.string())));
  }
  const fs::path weights = source_dir / "consolidated.safetensors";
  // Tested before the required files, because a folder made by convert_release has no params.json
  // and would otherwise be reported as incomplete.
  if (fs::exists(source_dir / "config.json", ec)) {
    return std::unexpected(Error(fmt::format(
        "{} is already a converted model folder (it has config.json); nothing to convert", source_dir.string())));
  }
  for (const char* file : {"params.json", "tekken.json", "consolidated.safetensors"}) {
    if (!fs::exists(source_dir / file, ec)) {
      return std::unexpected(Error(fmt::format("release folder {} has no {}", source_dir.string(), file)));
    }
  }
  PARLY_TRY(params, read_json_file(source_dir / "params.json"));
  auto dims = release_dims_from_params(*params);
  if (!dims) return std::unexpected(std::move(dims.error()));
  PARLY_TRY(header, read_release_header(weights));
  for (const auto& [name, _] : header->tensors) {
    if (converted_name(name)) {
      return std::unexpected(Error(
          fmt::format("{} is already a converted model folder (tensor {} has the engine's name); nothing to convert",
                      source_dir.string(), name)));
    }
  }
  ConversionPlan plan;
  plan.source_dir = source_dir;
  plan.form = form;
  plan.dims = *dims;
  plan.tensors = release_tensor_table(*dims);
  std::map<std::string, const ReleaseTensor*> known;
  for (const auto& t : plan.tensors) known.emplace(t.release_name, &t);
  // Together with the lookup in the next loop this makes the two sets of names equal: an extra
  // tensor stops here and an absent one there, so nothing is dropped silently.
  for (const auto& [name, _] : header->tensors) {
    if (!known.contains(name)) {
      return std::unexpected(Error(fmt::format("release weights hold a tensor the converter does not know: {}", name)));
    }
  }
  const std::uint64_t group = group_of(form);
  std::vector<parly::common::SafetensorsEntry> entries;
  for (const auto& t : plan.tensors) {
    const auto it = header->tensors.find(t.release_name);
    if (it == header->tensors.end()) {
      return std::unexpected(Error(fmt::format("release weights miss tensor {}", t.release_name)));
    }
    const SourceTensor& s = it->second;
    if (s.shape != t.shape) {
      return std::unexpected(Error(fmt::format("tensor {} has shape {}, params.json gives {}", t.release_name,
                                               shape_text(s.shape), shape_text(t.shape))));
    }
    if (s.dtype != "BF16" && s.dtype != "F32") {
      return std::unexpected(Error(
          fmt::format("tensor {} has element type {}; only BF16 and F32 are converted", t.release_name, s.dtype)));
    }
    const std::uint64_t bytes = elements(s.shape) * parly::common::safetensors_dtype_size(s.dtype);
    // The order test comes first because the subtraction is unsigned and would wrap. A BF16 tensor
    // of shape {2, 64} has to span 2*64*2 = 256 bytes.
    if (s.end < s.begin || s.end - s.begin != bytes) {
      return std::unexpected(Error(fmt::format("tensor {} has {} bytes of data, its shape needs {}", t.release_name,
                                               s.end >= s.begin ? s.end - s.begin : 0, bytes)));
    }
    // The header can be whole while the data was cut off. Reading a mapping past the end of its
    // file raises SIGBUS, so this has to become an error before the workers start.
    if (s.end > header->file_size) {
      return std::unexpected(
          Error(fmt::format("release weights file {} is truncated: tensor {} ends at byte {}, the file has {}",
                            weights.string(), t.release_name, s.end, header->file_size)));
    }
    // Has to precede output_entries, whose divisions would round down and declare too small an
    // output. 96 columns pass for MXFP8 and fail for 4-bit; 1300 fail for both.
    if (t.kind == ReleaseTensorKind::quantized && static_cast<std::uint64_t>(t.shape[1]) % group != 0) {
      return std::unexpected(Error(fmt::format("tensor {} has {} columns, not a multiple of the group of {}",
                                               t.release_name, t.shape[1], group)));
    }
    plan.source_bytes += bytes;
    output_entries(t, s, form, entries);
  }
  for (const auto& e : entries) plan.output_bytes += e.byte_size;
  return plan;
}

// Fills destination with config.json, tekken.json and the weights, from a plan made for the same
// folder. On failure or cancellation what was written stays, and removing it is up to the caller,
// as convert_release_into_cache does with its work folder.
std::expected<void, Error> convert_release(const ConversionPlan& plan, const fs::path& destination,
                                           const ConvertOptions& options) {
  const fs::path weights = plan.source_dir / "consolidated.safetensors";
  // The header is read again: the plan holds no offsets, and the file may have changed since.
  PARLY_TRY(header, read_release_header(weights));
  std::vector<parly::common::SafetensorsEntry> entries;
  std::vector<WorkItem> items;
  for (const auto& t : plan.tensors) {
    const auto it = header->tensors.find(t.release_name);
    // A tensor that has gone or now reaches past the end of the file stops the conversion before
    // the destination is created.
    if (it == header->tensors.end() || it->second.end > header->file_size) {
      return std::unexpected(Error(fmt::format("release weights file {} changed while converting", weights.string())));
    }
    output_entries(t, it->second, plan.form, entries);
    if (t.kind != ReleaseTensorKind::quantized) {
      items.push_back({&t, &it->second, 0, t.shape[0]});
      continue;
    }
    // With 1280 columns an item is 1048576 / 1280 = 819 rows. The lower bound of 1 is for rows
    // longer than kItemElements, where the division gives 0 and the loop below would not advance.
    const std::int64_t rows_per_item =
        std::max<std::int64_t>(1, static_cast<std::int64_t>(kItemElements / static_cast<std::uint64_t>(t.shape[1])));
    for (std::int64_t r = 0; r < t.shape[0]; r += rows_per_item) {
      items.push_back({&t, &it->second, r, std::min(t.shape[0], r + rows_per_item)});
    }
  }
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(Error(fmt::format("failed creating {}", destination.string()), ec.message()));

  PARLY_TRY(params, read_json_file(plan.source_dir / "params.json"));
  PARLY_TRY(tekken, read_json_file(plan.source_dir / "tekken.json"));
  nlohmann::json config = *params;
  config["quantization"] = plan.form == ConvertForm::q4
                               ? nlohmann::json{{"group_size", 64}, {"bits", 4}, {"mode", "affine"}}
                               : nlohmann::json{{"group_size", 32}, {"bits", 8}, {"mode", "mxfp8"}};
  // The release keeps the delay in the tokenizer's audio settings; the converted layout also in
  // the configuration.
  if (!config.contains("default_num_delay_tokens")) {
    const auto audio = tekken->find("audio");
    if (audio != tekken->end() && audio->is_object()) {
      const auto delay = audio->find("transcription_delay_ms");
      if (delay != audio->end() && delay->is_number() && delay->get<double>() > 0) {
        // 480 ms gives 480 / 80 = 6 tokens. 500 ms gives 6.25, which fails the whole-number test,
        // and the key is then left out rather than rounded.
        const double tokens = delay->get<double>() / 80.0;
        if (tokens == static_cast<double>(static_cast<std::int64_t>(tokens))) {
          config["default_num_delay_tokens"] = static_cast<std::int64_t>(tokens);
        }
      }
    }
  }
  PARLY_TRY_VOID(write_text(destination / "config.json", config.dump(2) + "\n"));
  fs::copy_file(plan.source_dir / "tekken.json", destination / "tekken.json", fs::copy_options::overwrite_existing, ec);
  if (ec)
    return std::unexpected(
        Error(fmt::format("failed copying {}", (plan.source_dir / "tekken.json").string()), ec.message()));

  Mapping input;
  PARLY_TRY_VOID(input.map(weights, header->file_size));
  // The writer learns the size of each tensor up front, which is what lets the items be written in
  // whatever order the workers reach them.
  auto writer = parly::common::SafetensorsWriter::create(destination / "consolidated.safetensors", std::move(entries));
  if (!writer) return std::unexpected(writer.error().context(fmt::format("failed writing {}", destination.string())));

  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<std::string> failure;
  std::size_t running = 0;
  // hardware_concurrency may return 0 when the count is unknown; without the lower bound no worker
  // would start and finish() would follow with no tensor data written.
  const unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  // Declared after the state the threads use, so that on leaving this function they are joined
  // before the mapping, the writer and the mutex are destroyed.
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(mutex);
    // Set in full before a thread starts, since a quick worker decrements it at once and an
    // unsigned count would wrap below zero.
    running = threads;
  }
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      for (;;) {
        if (stop.load()) break;
        const std::size_t at = next.fetch_add(1);
        if (at >= items.size()) break;
        const WorkItem& item = items[at];
        auto r = convert_item(item, input, plan.form, options.fit, *writer);
        const std::uint64_t elem = parly::common::safetensors_dtype_size(item.source->dtype);
        // Only quantised tensors are cut by rows. For 1280 columns of BF16 a row is 2560 bytes, so
        // rows 819 to 1638 cover bytes 2096640 to 4193280 of the tensor.
        const std::uint64_t row_bytes = item.tensor->kind == ReleaseTensorKind::quantized
                                            ? static_cast<std::uint64_t>(item.tensor->shape[1]) * elem
                                            : 0;
        const std::uint64_t begin = item.tensor->kind == ReleaseTensorKind::quantized
                                        ? item.source->begin + static_cast<std::uint64_t>(item.first) * row_bytes
                                        : item.source->begin;
        const std::uint64_t end = item.tensor->kind == ReleaseTensorKind::quantized
                                      ? item.source->begin + static_cast<std::uint64_t>(item.last) * row_bytes
                                      : item.source->end;
        input.release(begin, end);
        // Counts input bytes, the same unit as plan.source_bytes, so the two can be compared for
        // progress.
        done.fetch_add(end - begin);
        if (!r) {
          std::lock_guard lock(mutex);
          // The first failure is the one reported. Other workers finish the item in hand and see
          // stop at their next turn.
          if (!failure) failure = r.error().chain();
          stop = true;
          break;
        }
      }
      std::lock_guard lock(mutex);
      --running;
      wake.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    while (running > 0) {
      // The timeout makes this loop poll as well as wait: cancellation and progress are looked at
      // about ten times a second even while no worker leaves. A cancel takes effect once each
      // worker has ended its current item.
      wake.wait_for(lock, std::chrono::milliseconds(100));
      if (options.cancelled && options.cancelled() && !stop) {
        stop = true;
        if (!failure) failure = "conversion interrupted";
      }
      if (options.progress) {
        // The callback runs without the mutex, so slow output does not hold up a worker that is
        // recording a failure or leaving.
        lock.unlock();
        options.progress(done.load(), plan.source_bytes);
        lock.lock();
      }
    }
  }
  // running can be zero while the last thread is still on its way out. Joining first means failure
  // can be read without the lock and the file finished with no worker left.
  workers.clear();
  if (failure) {
    return std::unexpected(Error(fmt::format("failed converting {}", weights.string()), *failure));
  }
  if (auto finished = writer->finish(); !finished) {
    return std::unexpected(finished.error().context(fmt::format("failed writing {}", destination.string())));
  }
  if (options.progress) options.progress(plan.source_bytes, plan.source_bytes);
  return {};
}

// An unreadable or missing file gives false, not an error. One engine-style name rules the folder
// out; otherwise either of two release names is enough, so true does not promise that
// plan_release_conversion will succeed.
bool is_release_folder(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir / "config.json", ec) || !fs::exists(dir / "params.json", ec)) return false;
  auto header = read_release_header(dir / "consolidated.safetensors");
  if (!header) return false;
  for (const auto& [name, _] : header->tensors) {
    if (converted_name(name)) return false;
  }
  return header->tensors.contains("norm.weight") || header->tensors.contains("layers.0.attention.wq.weight");
}

// The order matters: the checks and the conversion run before the target is touched, then comes
// the install, and the active model changes after that. A failed or interrupted conversion so
// leaves the installed models and the active choice as they were.
std::expected<void, Error> convert_release_into_cache(const ConvertIntoCache& request,
                                                      const ModelCommandContext& context) {
  PARLY_TRY_VOID(check_model_folder_name(request.name));
  // A leading dot marks work folders, which existing_converted_release skips.
  if (request.name.empty() || request.name.starts_with('.')) {
    return std::unexpected(Error(fmt::format("invalid model name: {}", request.name)));
  }
  PARLY_TRY(plan, plan_release_conversion(request.source_dir, request.form));
  PARLY_TRY(models_dir, created_models_root());
  const fs::path models = *models_dir;
  // The converted weights, then their aligned copy, and a little room for the rest.
  const std::uint64_t required = plan->output_bytes * 2 + 64 * kMiB;
  // When the free space is unknown the check is passed over and the conversion goes ahead. An
  // output of 2.5 GB needs twice that plus 64 MiB, about 5.07 GB.
  if (const auto free = context.free_disk(models); free && *free < required) {
    return std::unexpected(Error(
        fmt::format("insufficient disk space in {} for the converted model (need ~{:.2f} GB, available ~{:.2f} GB)",
                    models.string(), static_cast<double>(required) / 1e9, static_cast<double>(*free) / 1e9)));
  }
  // The dot in front makes the scan for finished conversions pass this folder by. A run that was
  // killed may have left one behind, hence the removal before use.
  const fs::path work = models / fmt::format(".{}.convert", request.name);
  const fs::path target = models / request.name;
  remove_quietly(work);
  // Clears the work folder on each early return below. It holds a reference, so work has to be
  // declared before it.
  struct WorkFolder {
    const fs::path& path;
    ~WorkFolder() { remove_quietly(path); }
  } work_folder{work};
  const fs::path converted = work / request.name;

  std::ostream& err = context.err_stream();
  err << fmt::format("converting {} to {} ({})\n", request.source_dir.string(), target.string(),
                     request.form == ConvertForm::q4 ? "4-bit affine, groups of 64" : "MXFP8")
      << std::flush;
  ProgressReporter reporter(request.json, context.out_stream(), err, "convert", "converting",
                            "consolidated.safetensors", plan->source_bytes);
  ConvertOptions options;
  options.cancelled = request.cancelled;
  // convert_release calls this on the calling thread, not from a worker, so the reporter and the
  // caller's callback are not entered by two threads at once.
  options.progress = [&](std::uint64_t done, std::uint64_t total) {
    reporter.update(done, done == total);
    if (request.progress) request.progress(done, total);
  };
  if (request.progress) request.progress(0, plan->source_bytes);
  PARLY_TRY_VOID(convert_release(*plan, converted, options));
  // A stop asked for while the last tensors were converted still leaves the cache as it was.
  if (request.cancelled && request.cancelled()) {
    return std::unexpected(
        Error(fmt::format("failed converting {}", request.source_dir.string()), "conversion interrupted"));
  }
  // Written before the install, so the folder arrives in the cache with its record and the next
  // run can recognise it.
  if (request.source_record) PARLY_TRY_VOID(write_text(converted / kSourceRecordFile, *request.source_record));
  PARLY_TRY_VOID(install_model_folder(converted, target, work));
  // A failure here returns with the model installed but not made active.
  if (request.after_install) PARLY_TRY_VOID(request.after_install());
  remove_quietly(work);

  if (request.activate) {
    PARLY_TRY_VOID(write_active_model_name(request.name));
  }
  PARLY_TRY(artifacts, resolve_model_artifacts_for_paths(target, std::nullopt));
  PARLY_TRY(aligned, prepare_mmap_weights_artifact_for_cache(*artifacts, context.prepare_mmap_weights));
  ModelDownloadResult result;
  // Has to run before artifacts is moved into the result below.
  result.checks = build_artifact_checks(*artifacts);
  result.source = request.source;
  result.model_id = request.model_id.empty() ? request.source_dir.string() : request.model_id;
  result.model_dir = target;
  result.model_name = request.name;
  result.artifacts = std::move(*artifacts);
  result.mmap_weights_path = std::move(*aligned);
  result.json = request.json;
  result.activated = request.activate;
  return emit_download_result(std::move(result), context.out_stream());
}

namespace {

// The key of a release's weights as they are now: size, modification time and the header's digest.
std::expected<nlohmann::json, Error> release_key(const fs::path& release_dir) {
  // Digests the header and not the weights, which keeps the key cheap for very large files; new
  // data under an unchanged header shows through the size or the modification time. The path is
  // stored as well, but same_source does not compare it.
  const fs::path weights = release_dir / "consolidated.safetensors";
  struct stat st {};
  if (::stat(weights.c_str(), &st) != 0) {
    return std::unexpected(Error(fmt::format("failed reading {}: {}", weights.string(), std::strerror(errno))));
  }
  auto fd = parly::common::open_regular_file(weights);
  if (!fd) return std::unexpected(fd.error().context(fmt::format("failed opening {}", weights.string())));
  auto length = parly::common::read_safetensors_header_length(fd->get());
  if (!length || !parly::common::check_safetensors_header_fits(fd->get(), *length)) {
    return std::unexpected(Error(fmt::format("release weights file {} is unreadable", weights.string())));
  }
  std::string header(*length, '\0');
  if (!parly::common::read_exact(fd->get(), header)) {
    return std::unexpected(Error(fmt::format("release weights file {} is unreadable", weights.string())));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(header.data(), header.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  std::error_code ec;
  const fs::path absolute = fs::absolute(release_dir, ec);
  return nlohmann::json{{"headerSha256", hex},
                        {"mtimeNs", static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec},
                        {"size", static_cast<std::uint64_t>(st.st_size)},
                        {"source", path_text(ec ? release_dir : absolute)}};
}

// A release that was moved or is reached by another path still matches if its modification time
// was kept. A missing, unreadable or malformed record means no match, not an error.
bool same_source(const fs::path& dir, const nlohmann::json& key) {
  auto text = parly::common::read_regular_text_file(dir / kSourceRecordFile);
  if (!text) return false;
  auto doc = parly::common::parse_json_strict(*text);
  if (!doc || !doc->is_object()) return false;
  for (const char* member : {"headerSha256", "mtimeNs", "size"}) {
    if (!doc->contains(member) || (*doc)[member] != key[member]) return false;
  }
  return true;
}

}  // namespace

// An empty optional means that no conversion was found; errors are for a release or a cache root
// that cannot be determined. A cache folder that cannot be listed also gives the empty result,
// since ec ends the loop.
std::expected<std::optional<fs::path>, Error> existing_converted_release(const fs::path& release_dir) {
  PARLY_TRY(key, release_key(release_dir));
  PARLY_TRY(models_dir, models_root());
  std::error_code ec;
  for (fs::directory_iterator it(*models_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (dir.filename().string().starts_with('.')) continue;
    if (same_source(dir, *key) && cached_model_ready(dir)) return std::optional<fs::path>(dir);
  }
  return std::optional<fs::path>();
}

// Converts to 4-bit on first use. A later call with unchanged weights finds the record written
// here and returns that folder; once the weights change, the keys differ and the conversion runs
// again.
std::expected<fs::path, Error> converted_release_in_cache(const fs::path& release_dir, std::ostream& log,
                                                          const ReleaseConversionWatch& watch) {
  PARLY_TRY(existing, existing_converted_release(release_dir));
  if (*existing) return std::move(**existing);
  PARLY_TRY(key, release_key(release_dir));
  PARLY_TRY(models_dir, models_root());
  const fs::path models = *models_dir;
  std::error_code ec;
  // A hub snapshot folder is named by its commit; the repository's folder names the model.
  fs::path named = release_dir;
  // A path with a trailing slash has an empty filename; its parent is then the folder itself.
  if (named.filename().empty()) named = named.parent_path();
  std::string base = path_text(named.filename());
  if (path_text(named.parent_path().filename()) == "snapshots") {
    // For models--org--voice/snapshots/abc the folder two levels up is models--org--voice, and
    // dropping the 8 characters of the prefix leaves org--voice.
    base = path_text(named.parent_path().parent_path().filename());
    if (base.starts_with("models--")) base = base.substr(8);
  }
  std::string name = hf_model_name_for_repo(base) + "-4bit";
  // A folder of that name that is not a conversion of a release stays as it is.
  if (fs::exists(models / name, ec) && !fs::exists(models / name / kSourceRecordFile, ec)) name += "-converted";
  log << fmt::format(
             "{} holds the model's release layout, which the engine cannot run; converting it once into "
             "the model cache as {}\n",
             release_dir.string(), name)
      << std::flush;
  ModelCommandContext context;
  // Both streams go to the caller's log, so the result of this implied conversion does not turn up
  // on standard output by default.
  context.out = &log;
  context.err = &log;
  ConvertIntoCache request;
  request.source_dir = release_dir;
  request.form = ConvertForm::q4;
  request.name = name;
  request.activate = false;
  request.source_record = key->dump(2) + "\n";
  request.cancelled = watch.cancelled;
  request.progress = watch.progress;
  // Told before the long work begins, so a watcher knows the name while progress comes in.
  if (watch.named) watch.named(name);
  PARLY_TRY_VOID(convert_release_into_cache(request, context));
  return models / name;
}

}  // namespace serve::model
