// Calibration identity: quantisation facts and tier, the model and machine fingerprints.
#include "serve/calibration/identity.h"

#include <sys/stat.h>

#include <array>
#include <openssl/evp.h>

#include "common/ascii.h"
#include "common/text_file.h"
#include "common/utf8.h"

namespace serve::calibration {
namespace {

using parly::common::ascii_lower;

// Boils a model folder and the machine down to short comparable values. model_quant_identity
// settles bits, group size, mode and tier; model_hash digests those together with configuration
// facts and file facts; hardware_key digests the platform text.
// LiveCalibrationIdentity::for_artifacts runs them in that order, and its result is either copied
// into a run's metadata or reported as JSON. Each digest gets its own Sha256 object, so no state
// is shared between calls.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Fallback used when the configuration doesn't settle the tier. The test for "mxfp8" comes first,
// so an id holding both "mxfp8" and "q4" is "enhanced". The match is on substrings in any letter
// case: "Model-4BIT" gives "balanced".
std::string tier_from_model_id(std::string_view model_id) {
  const std::string lowered = ascii_lower(model_id);
  if (contains(lowered, "mxfp8")) return "enhanced";
  if (contains(lowered, "4bit") || contains(lowered, "q4") || contains(lowered, "int4")) return "balanced";
  return "unknown";
}

// Incremental SHA-256 over OpenSSL's digest interface.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  // Writes the low N bytes, lowest first, by shifting rather than copying memory, so the digest
  // doesn't depend on the host's byte order. With N = 4, 0x01020304 is fed as 04 03 02 01.
  template <std::size_t N>
  void update_le(std::uint64_t value) {
    std::array<char, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    update(std::string_view(bytes.data(), N));
  }

  // Finalises the context, so call it once, after the last update. SHA-256 yields 32 bytes and
  // therefore 64 characters; the high half of a byte goes first, so 0xAF becomes "af".
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &length);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back(kDigits[digest[i] >> 4]);
      out.push_back(kDigits[digest[i] & 0x0F]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// File name, then size and modification time when the file's status can be read.
void feed_file_facts(Sha256& sha, const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  const std::string name_bytes = name.string();
  const bool normal = !name_bytes.empty() && name_bytes != "." && name_bytes != "..";
  // A name that is empty, a dot entry or not valid UTF-8 feeds no bytes, yet the size and time
  // below still count.
  sha.update(normal && parly::common::is_valid_utf8(name_bytes) ? std::string_view(name_bytes) : std::string_view());

  struct stat info {};
  // stat follows symbolic links, so the size and time are those of the target, while the name fed
  // above is the link's own.
  if (::stat(path.c_str(), &info) != 0) return;
  sha.update_le<8>(static_cast<std::uint64_t>(info.st_size));
  // A time before 1970 is left out altogether. Otherwise the nanoseconds, always below
  // 1,000,000,000, fit in the four bytes they get.
  if (info.st_mtim.tv_sec >= 0) {
    sha.update_le<8>(static_cast<std::uint64_t>(info.st_mtim.tv_sec));
    sha.update_le<4>(static_cast<std::uint64_t>(info.st_mtim.tv_nsec));
  }
}

constexpr std::string_view kOsName = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArchName = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchName = "aarch64";
#else
constexpr std::string_view kArchName = "unknown";
#endif

}  // namespace

// Takes the facts from the configuration where there is one and turns to the model id only for a
// tier they don't settle. The mode must be worked out before the tier, because both tier tests
// read it.
ModelQuantIdentity model_quant_identity(std::string_view model_id, const ModelArtifacts& artifacts) {
  ModelQuantIdentity out;
  // Without a configuration, bits and group size stay absent and the id alone decides the tier.
  if (!artifacts.config_summary) {
    out.quantization_mode = "unknown";
    out.model_tier = tier_from_model_id(model_id);
    return out;
  }
  const auto& summary = *artifacts.config_summary;
  out.quantization_bits = summary.quantization_bits;
  out.quantization_group_size = summary.quantization_group_size;
  const std::string mode =
      summary.quantization_mode ? ascii_lower(parly::common::trim_whitespace(*summary.quantization_mode)) : "";
  // A stated mode wins over anything inferred, even when no bits are given. Otherwise no bits
  // means "none", 4 bits with a group size of 64 means "affine", and 4 bits without a group size
  // means "unknown".
  if (!mode.empty()) {
    out.quantization_mode = mode;
  } else if (!out.quantization_bits) {
    out.quantization_mode = "none";
  } else if (*out.quantization_bits == 4 && out.quantization_group_size) {
    out.quantization_mode = "affine";
  } else {
    out.quantization_mode = "unknown";
  }
  if (out.quantization_bits) {
    const auto bits = *out.quantization_bits;
    // An absent group size compares unequal to 32, so 8-bit "mxfp8" without one falls through to
    // the model id, as does 8-bit with a group size of 64.
    if (bits == 8 && out.quantization_group_size == 32u && out.quantization_mode == "mxfp8") {
      out.model_tier = "enhanced";
      return out;
    }
    if (bits == 4 && out.quantization_mode == "affine") {
      out.model_tier = "balanced";
      return out;
    }
  }
  out.model_tier = tier_from_model_id(model_id);
  return out;
}

// The sequence of updates is part of the fingerprint: reordering, adding or dropping one changes
// the hash for an unchanged model, and calibrations stored under the earlier hash stop matching.
// Absent optional values feed nothing.
std::string model_hash(std::string_view model_id, const ModelQuantIdentity& quant, const ModelArtifacts& artifacts) {
  Sha256 sha;
  sha.update(model_id);
  sha.update(quant.model_tier);
  sha.update(quant.quantization_mode);
  if (quant.quantization_bits) sha.update(std::to_string(*quant.quantization_bits));
  if (quant.quantization_group_size) sha.update(std::to_string(*quant.quantization_group_size));
  sha.update(artifacts.weights_source());
  sha.update(hint_name(artifacts.actual_format_hint()));
  // Derived from which configuration file was read; a missing configuration or any other file name
  // keeps "unknown". These labels are hashed, so rewording one also changes the fingerprint.
  std::string_view expected = "unknown";
  if (artifacts.config_summary) {
    if (artifacts.config_summary->source_file == "config.json") expected = "converted_voxmlx";
    if (artifacts.config_summary->source_file == "params.json") expected = "original_mistral";
  }
  sha.update(expected);
  if (artifacts.config_summary) {
    const auto& summary = *artifacts.config_summary;
    sha.update(summary.source_file);
    if (summary.dim) sha.update(std::to_string(*summary.dim));
    if (summary.n_layers) sha.update(std::to_string(*summary.n_layers));
    if (summary.quantization_bits) sha.update(std::to_string(*summary.quantization_bits));
  }
  // Replacing or touching the weights changes the hash through size or modification time, without
  // reading what may be a very large file.
  if (const auto weights = artifacts.runtime_weights_path()) feed_file_facts(sha, *weights);
  if (artifacts.tekken_path) feed_file_facts(sha, *artifacts.tekken_path);
  return sha.hex();
}

std::string sha256_hex_bytes(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

std::string hardware_key_text(std::optional<std::string_view> product_name) {
  std::string text(kOsName);
  text.push_back('-');
  text.append(kArchName);
  if (product_name && parly::common::is_valid_utf8(*product_name)) {
    const std::string_view trimmed = parly::common::trim_whitespace(*product_name);
    // Tested after trimming, so a blank product name gives plain "linux-x86_64" with no trailing
    // colon, the same text as having no name. A name of "Model A" gives "linux-x86_64:Model A".
    if (!trimmed.empty()) {
      text.push_back(':');
      text.append(trimmed);
    }
  }
  return text;
}

// A product name that can't be read isn't an error: the key is then the digest of the operating
// system and architecture alone. The view passed on points into `product`, which lives until the
// digest is done.
std::string hardware_key(const std::filesystem::path& product_name_path) {
  const auto product = parly::common::read_text_file(product_name_path);
  return sha256_hex_bytes(hardware_key_text(product ? std::optional<std::string_view>(*product) : std::nullopt));
}

LiveCalibrationIdentity LiveCalibrationIdentity::for_artifacts(std::string_view engine, std::string_view model_id,
                                                               const ModelArtifacts& artifacts,
                                                               const std::filesystem::path& product_name_path) {
  // `quant` must be complete before it is hashed, and hashed before its strings are moved out
  // below; moving first would hash emptied values.
  ModelQuantIdentity quant = model_quant_identity(model_id, artifacts);
  LiveCalibrationIdentity out;
  out.engine = std::string(engine);
  out.engine_build_id = std::string(kEngineBuildId);
  // The qualified name is needed because, inside this member function, plain `model_hash` finds
  // the data member instead of the free function.
  out.model_hash = calibration::model_hash(model_id, quant, artifacts);
  out.model_tier = std::move(quant.model_tier);
  out.quantization_mode = std::move(quant.quantization_mode);
  out.quantization_bits = quant.quantization_bits;
  out.quantization_group_size = quant.quantization_group_size;
  out.hardware_key = calibration::hardware_key(product_name_path);
  return out;
}

// The fixture digest comes from the caller, so a run on another recording carries that recording's
// digest, not the shipped one reported by current_identity_json.
LiveCalibrationMetadata calibration_metadata(const LiveCalibrationIdentity& identity, std::string_view fixture_hash,
                                             double fast_live_rtf, double steady_live_rtf, double stable_live_rtf,
                                             double safe_live_rtf, std::optional<std::string> result_tier) {
  LiveCalibrationMetadata out;
  out.schema = kCalibrationSchema;
  out.engine = identity.engine;
  out.engine_build_id = identity.engine_build_id;
  out.model_hash = identity.model_hash;
  out.model_tier = identity.model_tier;
  out.quantization_mode = identity.quantization_mode;
  out.quantization_bits = identity.quantization_bits;
  out.quantization_group_size = identity.quantization_group_size;
  out.hardware_key = identity.hardware_key;
  out.fixture_hash = std::string(fixture_hash);
  out.fast_live_rtf = fast_live_rtf;
  out.steady_live_rtf = steady_live_rtf;
  out.stable_live_rtf = stable_live_rtf;
  out.safe_live_rtf = safe_live_rtf;
  out.result_tier = std::move(result_tier);
  out.last_validated_at_unix_ms = unix_ms_now();
  return out;
}

nlohmann::json current_identity_json(const LiveCalibrationIdentity& identity) {
  // Absent numbers become JSON null instead of being dropped, so a reader finds the same set of
  // keys for each model.
  const auto or_null = [](const std::optional<std::uint64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json out = nlohmann::json::object();
  out["schema"] = kCalibrationSchema;
  out["engine"] = identity.engine;
  out["engineBuildId"] = identity.engine_build_id;
  out["modelHash"] = identity.model_hash;
  out["modelTier"] = identity.model_tier;
  out["quantizationMode"] = identity.quantization_mode;
  out["quantizationBits"] = or_null(identity.quantization_bits);
  out["quantizationGroupSize"] = or_null(identity.quantization_group_size);
  out["hardwareKey"] = identity.hardware_key;
  out["fixtureHash"] = std::string(kReferenceFixtureSha256);
  return out;
}

}  // namespace serve::calibration
