/*
 * Rebuilds a converted model folder in the release layout, undoing the converter's renaming, 4-bit
 * packing and convolution axis order. The whole source tensor file is loaded into memory, each
 * tensor is renamed by pattern and turned into F32 values, and the results are written out again
 * as F32 or BF16. After the tensors come params.json, derived from config.json, and a copy of
 * tekken.json. Failures found by explicit checks travel back as an Error, and the first one ends
 * the run.
 */
#include "release_twin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_descriptor.h"
#include "common/safetensors_header.h"
#include "number_formats.h"
#include "safetensors_writer.h"

namespace parly_tools {

namespace {

namespace fs = std::filesystem;
using parly::common::Error;
using parly::common::ErrorKind;

// One tensor as it lies in the file. The shape counts stored elements, so for a 4-bit weight the
// last dimension is in 32-bit words, not in weights.
struct Stored {
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::vector<std::uint8_t> bytes;
};

// Reads the safetensors layout: an 8-byte header length, that many bytes of JSON, then the tensor
// data. The length is read straight into an integer, so the host must be little-endian like the
// file.
std::expected<std::map<std::string, Stored>, Error> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error("cannot open " + path.string(), ErrorKind::not_found));
  std::uint64_t n = 0;
  in.read(reinterpret_cast<char*>(&n), 8);
  std::string header(n, '\0');
  in.read(header.data(), static_cast<std::streamsize>(n));
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions turned off, a parse failure gives a discarded value, which is turned into an
  // Error here.
  const auto doc = nlohmann::json::parse(header, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(Error("unreadable header in " + path.string(), ErrorKind::corrupt));
  std::map<std::string, Stored> out;
  for (const auto& [name, info] : doc.items()) {
    // This reserved key holds free-form strings, with no dtype, shape or offsets to read.
    if (name == "__metadata__") continue;
    Stored s;
    s.dtype = info["dtype"].get<std::string>();
    s.shape = info["shape"].get<std::vector<std::int64_t>>();
    const auto begin = info["data_offsets"][0].get<std::uint64_t>();
    const auto end = info["data_offsets"][1].get<std::uint64_t>();
    // Offsets count from the end of the header, not from the start of the file, so they index data
    // directly.
    if (end > data.size()) return std::unexpected(Error("truncated " + path.string(), ErrorKind::corrupt));
    s.bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(begin), data.begin() + static_cast<std::ptrdiff_t>(end));
    out.emplace(name, std::move(s));
  }
  return out;
}

// Widens a tensor to F32. Any dtype other than F32 is read as 2-byte BF16, so 12 bytes give 3
// floats as F32 but 6 as BF16.
std::vector<float> floats_of(const Stored& s) {
  const std::size_t elem = s.dtype == "F32" ? 4 : 2;
  std::vector<float> out(s.bytes.size() / elem);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (elem == 4) {
      std::memcpy(&out[i], s.bytes.data() + 4 * i, 4);
    } else {
      std::uint16_t bits;
      std::memcpy(&bits, s.bytes.data() + 2 * i, 2);
      out[i] = f32_from_bf16(bits);
    }
  }
  return out;
}

// A file that cannot be opened yields an empty string. That is not valid JSON, so the caller
// reports a missing config.json as unreadable.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Maps an engine tensor name to its release name, or returns an empty string when no rule fits.
// Quantised weights must arrive without their ".weight" suffix: "decoder.layers.3.attention.wq"
// becomes "layers.3.attention.wq.weight", while the same name with ".weight" matches nothing. Norm
// weights do keep the suffix.
std::string release_name_of(std::string_view engine_name) {
  const std::string name(engine_name);
  const std::string e = "mm_streams_embeddings.embedding_module.";
  const std::string w = e + "whisper_encoder.";
  // Built once, on the first call, because compiling the expressions is slow. The encoder's bias
  // rules cover wq, wv, wo and w2 only, so a bias on wk has no release name.
  static const std::vector<std::pair<std::regex, std::string>> kRules = {
      {std::regex(R"(^encoder\.conv_layers_(\d)_conv\.conv\.(weight|bias)$)"), w + "conv_layers.$1.conv.$2"},
      {std::regex(R"(^encoder\.transformer_layers\.(\d+)\.(attention_norm|ffn_norm)\.weight$)"),
       w + "transformer.layers.$1.$2.weight"},
      {std::regex(R"(^encoder\.transformer_layers\.(\d+)\.attention\.(w[qkvo])$)"),
       w + "transformer.layers.$1.attention.$2.weight"},
      {std::regex(R"(^encoder\.transformer_layers\.(\d+)\.attention\.(w[qvo])\.bias$)"),
       w + "transformer.layers.$1.attention.$2.bias"},
      {std::regex(R"(^encoder\.transformer_layers\.(\d+)\.feed_forward_(w[123])$)"),
       w + "transformer.layers.$1.feed_forward.$2.weight"},
      {std::regex(R"(^encoder\.transformer_layers\.(\d+)\.feed_forward_w2\.bias$)"),
       w + "transformer.layers.$1.feed_forward.w2.bias"},
      {std::regex(R"(^encoder\.transformer_norm\.weight$)"), w + "transformer.norm.weight"},
      {std::regex(R"(^encoder\.audio_language_projection_([02])$)"), e + "audio_language_projection.$1.weight"},
      {std::regex(R"(^decoder\.tok_embeddings$)"), e + "tok_embeddings.weight"},
      {std::regex(R"(^decoder\.layers\.(\d+)\.attention\.(w[qkvo])$)"), "layers.$1.attention.$2.weight"},
      {std::regex(R"(^decoder\.layers\.(\d+)\.feed_forward_(w[123])$)"), "layers.$1.feed_forward.$2.weight"},
      {std::regex(R"(^decoder\.layers\.(\d+)\.(attention_norm|ffn_norm)\.weight$)"), "layers.$1.$2.weight"},
      {std::regex(R"(^decoder\.layers\.(\d+)\.ada_rms_norm_t_cond\.ada_down\.weight$)"),
       "layers.$1.ada_rms_norm_t_cond.0.weight"},
      {std::regex(R"(^decoder\.layers\.(\d+)\.ada_rms_norm_t_cond\.ada_up\.weight$)"),
       "layers.$1.ada_rms_norm_t_cond.2.weight"},
      {std::regex(R"(^decoder\.norm\.weight$)"), "norm.weight"},
  };
  for (const auto& [pattern, replacement] : kRules) {
    if (std::regex_match(name, pattern)) return std::regex_replace(name, pattern, replacement);
  }
  return {};
}

// Converts every tensor before touching out_dir, so an unreadable source or an unknown name leaves
// no output behind.
std::expected<void, Error> write_release_twin(const fs::path& converted_dir, const fs::path& out_dir,
                                              TwinFloat floats) {
  auto stored = read_all(converted_dir / "consolidated.safetensors");
  if (!stored) return std::unexpected(stored.error());
  struct Out {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
  };
  // Being sorted by release name, the map gives the same order when the entries are declared and
  // when their data is written.
  std::map<std::string, Out> release;
  for (const auto& [name, s] : *stored) {
    // These are consumed together with the weight they belong to. Ordinary ".bias" tensors do not
    // end in ".biases" and carry on.
    if (name.ends_with(".scales") || name.ends_with(".biases")) continue;
    std::string stem = name;
    // A weight counts as quantised only if a ".scales" tensor shares its stem; 7 is the length of
    // ".weight".
    const bool quantized = name.ends_with(".weight") && stored->contains(name.substr(0, name.size() - 7) + ".scales");
    if (quantized) stem = name.substr(0, name.size() - 7);
    const std::string target = release_name_of(stem);
    if (target.empty()) return std::unexpected(Error("no release name for " + name, ErrorKind::invalid_input));
    Out out;
    if (quantized) {
      const Stored& scales = stored->at(stem + ".scales");
      const Stored& biases = stored->at(stem + ".biases");
      const std::int64_t rows = s.shape[0];
      // Each 32-bit word packs eight 4-bit values. A stored shape of [2, 16] therefore means 2
      // rows of 128 weights, and with 2 scales per row each group covers 64 of them.
      const std::int64_t cols = s.shape[1] * 8;
      const std::int64_t groups = scales.shape[1];
      const auto group = static_cast<std::size_t>(cols / groups);
      const std::vector<float> sc = floats_of(scales);
      const std::vector<float> bi = floats_of(biases);
      std::vector<std::uint32_t> packed(s.bytes.size() / 4);
      std::memcpy(packed.data(), s.bytes.data(), s.bytes.size());
      out.shape = {rows, cols};
      out.values.resize(static_cast<std::size_t>(rows * cols));
      for (std::int64_t r = 0; r < rows; ++r) {
        // Rows are contiguous: with 128 columns, row 1 starts at word 16, and its scales and
        // biases start at index groups.
        const std::span<const std::uint32_t> row(packed.data() + r * cols / 8, static_cast<std::size_t>(cols / 8));
        const std::span<const float> rs(sc.data() + r * groups, static_cast<std::size_t>(groups));
        const std::span<const float> rb(bi.data() + r * groups, static_cast<std::size_t>(groups));
        for (std::int64_t k = 0; k < cols; ++k) {
          out.values[static_cast<std::size_t>(r * cols + k)] =
              dequantize_q4_affine(row, rs, rb, group, static_cast<std::size_t>(k));
        }
      }
    } else if (name.find("conv_layers_") != std::string::npos && name.ends_with(".conv.weight")) {
      // [out, k, in] -> [out, in, k]
      const std::vector<float> v = floats_of(s);
      const std::int64_t o = s.shape[0], k = s.shape[1], in = s.shape[2];
      out.shape = {o, in, k};
      out.values.resize(v.size());
      // With k = 3 and in = 2, the value at j = 2, i = 0 moves from index 4 to index 2.
      for (std::int64_t a = 0; a < o; ++a)
        for (std::int64_t j = 0; j < k; ++j)
          for (std::int64_t i = 0; i < in; ++i)
            out.values[static_cast<std::size_t>((a * in + i) * k + j)] =
                v[static_cast<std::size_t>((a * k + j) * in + i)];
    } else {
      out.shape = s.shape;
      out.values = floats_of(s);
    }
    release.emplace(target, std::move(out));
  }

  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return std::unexpected(Error("cannot create " + out_dir.string() + ": " + ec.message()));
  const std::string dtype = floats == TwinFloat::F32 ? "F32" : "BF16";
  const std::uint64_t elem = floats == TwinFloat::F32 ? 4 : 2;
  std::vector<SafetensorsEntry> entries;
  // Sizes come from the expanded values, so they must use the same elem as the buffers filled
  // below: 1000 values take 4000 bytes as F32 and 2000 as BF16.
  for (const auto& [name, t] : release) entries.push_back({name, dtype, t.shape, t.values.size() * elem});
  auto writer = SafetensorsWriter::create(out_dir / "consolidated.safetensors", std::move(entries));
  if (!writer) return std::unexpected(std::move(writer.error()));
  for (const auto& [name, t] : release) {
    std::vector<std::uint8_t> bytes(t.values.size() * elem);
    for (std::size_t i = 0; i < t.values.size(); ++i) {
      if (floats == TwinFloat::F32) {
        std::memcpy(bytes.data() + 4 * i, &t.values[i], 4);
      } else {
        const std::uint16_t bits = bf16_from_f32(t.values[i]);
        std::memcpy(bytes.data() + 2 * i, &bits, 2);
      }
    }
    if (auto r = writer->write(name, 0, bytes); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto r = writer->finish(); !r) return std::unexpected(std::move(r.error()));

  auto config = nlohmann::json::parse(read_text(converted_dir / "config.json"), nullptr, false);
  if (config.is_discarded()) return std::unexpected(Error("unreadable config.json", ErrorKind::corrupt));
  // The weights are now plain floats, so the quantisation settings no longer apply. Erasing a key
  // that is absent does nothing.
  config.erase("quantization");
  config.erase("default_num_delay_tokens");
  std::ofstream(out_dir / "params.json") << config.dump(2) << "\n";
  // Overwriting lets the tool run again into the same folder, and passing ec makes a failed copy
  // return an Error instead of throwing.
  fs::copy_file(converted_dir / "tekken.json", out_dir / "tekken.json", fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(Error("cannot copy tekken.json: " + ec.message()));
  return {};
}

}  // namespace parly_tools
