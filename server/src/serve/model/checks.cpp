// Artifact checks and the download result. Every problem of a folder becomes a failed check with
// a fix the user can act on; only the aligned copy and unprintable paths are errors.
#include "serve/model/checks.h"

#include <algorithm>
#include <fmt/format.h>
#include <ostream>

#include "common/try.h"
#include "common/utf8.h"
#include "host/voxparly/config/tekken_prompt.h"
#include "serve/model/inventory.h"
#include "serve/paths.h"

namespace serve::model {
namespace fs = std::filesystem;

namespace {

// Judges a model folder from already gathered artifact facts and turns the verdicts into text or
// JSON. Five independent checks each yield one pass or fail; a failed check carries a fix and
// never stops the others. The same list feeds the JSON replies and the printed lines, so both show
// the same findings. The download result and the refusal of an incomplete download build their
// whole reply before writing it to the stream. The aligned weights copy is delegated to a function
// passed in by the caller.
constexpr std::string_view kReady = "Ready! Start with: parly-serve start";

// A passed check carries no fix, which becomes null in JSON and no extra line in text.
ArtifactCheck pass(std::string name, std::string detail) {
  return {.name = std::move(name), .ok = true, .detail = std::move(detail), .suggested_fix = std::nullopt};
}

ArtifactCheck fail(std::string name, std::string detail, std::string fix) {
  return {.name = std::move(name), .ok = false, .detail = std::move(detail), .suggested_fix = std::move(fix)};
}

// Loads tekken.json itself instead of relying on its presence, so a file that exists but cannot be
// parsed fails with the parser's message.
ArtifactCheck tekken_check(const ModelArtifacts& a) {
  if (!a.tekken_path) return fail("tekken", "missing tekken.json", "Place tekken.json in the model directory");
  const auto info = voxparly::config::load_tekken_prompt_info(*a.tekken_path);
  if (!info) {
    return fail("tekken", fmt::format("failed to parse tekken.json: {}", info.error().message()),
                "Verify tekken.json is from a Voxtral Realtime model");
  }
  // An id of 0 counts as unset, and both must be set: BOS=1 with STREAMING_PAD=0 fails although
  // the file was parsed.
  if (info->bos_id != 0 && info->streaming_pad_id != 0) {
    return pass("tekken",
                fmt::format("tekken.json parsed (BOS={}, STREAMING_PAD={})", info->bos_id, info->streaming_pad_id));
  }
  return fail("tekken", "tekken.json parsed but BOS/STREAMING_PAD tokens are invalid",
              "Re-download model artifacts; tekken.json appears incomplete");
}

// Tells a missing config from an incomplete one, because the first needs a download and the second
// a better file.
ArtifactCheck config_check(const ModelArtifacts& a) {
  if (!a.config_summary) {
    return fail("model_config", "missing config.json/params.json", "Download model config artifacts");
  }
  const auto& s = *a.config_summary;
  // Only the presence of the four fields is tested, not their values. A config with n_layers, dim
  // and vocab_size but no mel_bins fails.
  if (s.n_layers && s.dim && s.vocab_size && s.mel_bins) {
    return pass("model_config", fmt::format("{} parsed (n_layers={}, dim={}, vocab_size={}, mel_bins={})",
                                            s.source_file, *s.n_layers, *s.dim, *s.vocab_size, *s.mel_bins));
  }
  return fail("model_config",
              fmt::format("{} missing required fields (need n_layers, dim, vocab_size, mel_bins)", s.source_file),
              "Use a complete Voxtral model config.json/params.json");
}

// The consolidated file takes precedence; the sharded index is looked at only without it. Tensor
// counts are shown in the detail but do not decide the result.
ArtifactCheck weights_check(const ModelArtifacts& a) {
  if (a.consolidated_weights_exists) {
    return pass("weights", fmt::format("consolidated.safetensors present ({} tensors, format_hint={})",
                                       a.consolidated_tensors, hint_name(a.consolidated_format_hint)));
  }
  if (a.sharded_index_exists) {
    std::string detail = fmt::format("model.safetensors.index.json present ({} tensors across {} shard files)",
                                     a.indexed_tensors, a.sharded_weight_files);
    // An index alone is not enough: with 0 shard files counted the same detail text is reported as
    // a failure. Only one of the two returns runs, so each may move the string.
    if (a.sharded_weight_files > 0) return pass("weights", std::move(detail));
    return fail("weights", std::move(detail), "Ensure shard files listed in model.safetensors.index.json exist");
  }
  return fail("weights", "missing safetensors weights (consolidated or sharded index)", "Download model weight files");
}

ArtifactCheck format_check(const ModelArtifacts& a) {
  const auto expected = a.expected_format_hint();
  const auto actual = a.actual_format_hint();
  // A mismatch needs both sides to be known. When the config or the weights give no hint, nothing
  // contradicts and the check passes with the unknown side shown in its detail.
  if (expected && actual && *expected != *actual) {
    return fail("weight_format",
                fmt::format("weight format mismatch (expected={}, actual={})", hint_name(expected), hint_name(actual)),
                "Use matching config and weight set from the same model variant");
  }
  return pass("weight_format",
              fmt::format("weight format compatible (expected={}, actual={})", hint_name(expected), hint_name(actual)));
}

// Searches the sampled tensor names for fragments typical of quantised layers. A match anywhere in
// a name counts, and the answer only adds a remark to the detail of a passed check; it never
// changes the verdict.
bool hints_quantized_keys(const ModelArtifacts& a) {
  const auto hinted = [](const std::string& key) {
    for (std::string_view part : {"scales", "bias", "qweight", "qzeros"}) {
      if (key.find(part) != std::string::npos) return true;
    }
    return false;
  };
  return std::ranges::any_of(a.consolidated_sample_keys, hinted) || std::ranges::any_of(a.indexed_sample_keys, hinted);
}

ArtifactCheck quantization_check(const ModelArtifacts& a) {
  const auto& s = a.config_summary;
  // Missing bits and a value of 0 both mean that the config does not claim quantisation, so such a
  // folder goes on to the full-precision branch.
  if (s && s->quantization_bits && *s->quantization_bits != 0) {
    const std::uint64_t bits = *s->quantization_bits;
    // Either a group size or a mode that is not blank is enough. With 4 bits, no group size and a
    // mode of "  ", the metadata counts as missing and the check fails.
    const bool metadata = s->quantization_group_size.has_value() ||
                          (s->quantization_mode && !parly::common::trim_whitespace(*s->quantization_mode).empty());
    if (metadata) {
      return pass("quantization", fmt::format("quantized model detected ({}-bit, metadata present{})", bits,
                                              hints_quantized_keys(a) ? ", scale/bias keys hinted" : ""));
    }
    return fail("quantization",
                fmt::format("quantized model detected ({}-bit) but quantization metadata missing", bits),
                "Use converted quantized weights with quantization config metadata");
  }
  // The engine runs its own layout only quantised: full-precision weights under its names are a
  // folder no start can load (the publisher's release is full precision, and is converted).
  if (a.actual_format_hint() == WeightFormatHint::converted_voxmlx) {
    return fail("quantization", "full-precision weights in the engine's layout (the engine runs 4-bit or MXFP8)",
                "Convert the publisher's release folder instead: parly-serve model convert <folder>");
  }
  return pass("quantization", "full-precision model (quantization check not required)");
}

}  // namespace

// The braces evaluate the checks from left to right, which gives the fixed order that readers of
// the list see.
std::vector<ArtifactCheck> build_artifact_checks(const ModelArtifacts& artifacts) {
  return {tekken_check(artifacts), config_check(artifacts), weights_check(artifacts), format_check(artifacts),
          quantization_check(artifacts)};
}

nlohmann::json artifact_checks_json(const std::vector<ArtifactCheck>& checks) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : checks) {
    // The fix key is present for passed checks too, with null as its value, so that each entry has
    // the same shape.
    out.push_back({{"detail", c.detail},
                   {"name", c.name},
                   {"ok", c.ok},
                   {"suggested_fix", c.suggested_fix ? nlohmann::json(*c.suggested_fix) : nlohmann::json(nullptr)}});
  }
  return out;
}

std::string artifact_check_text(const ArtifactCheck& check) {
  // Padding lines up the details: "tekken" gets 8 spaces of fill and "weight_format" 1, before the
  // separating space.
  std::string out = fmt::format("{} {:<14} {}\n", check.ok ? "ok" : "fail", check.name, check.detail);
  if (!check.ok && check.suggested_fix) out += fmt::format("   fix: {}\n", *check.suggested_fix);
  return out;
}

std::expected<std::optional<fs::path>, Error> prepare_mmap_weights_artifact_for_cache(
    const ModelArtifacts& artifacts, const MmapWeightsPreparer& preparer) {
  const auto& s = artifacts.config_summary;
  // The config decides first. A missing summary or another weight form ends here without touching
  // the weights, and that is a normal result, not an error.
  if (!s || !(config_summary_is_q4_affine(*s) || config_summary_is_mxfp8(*s))) return std::nullopt;
  const auto weights = artifacts.runtime_weights_path();
  // An empty preparer must be caught before the call below, since calling an empty std::function
  // throws.
  if (!weights || !preparer) return std::nullopt;
  auto prepared = preparer(*weights);
  if (!prepared) {
    return std::unexpected(
        std::move(prepared.error())
            .context(fmt::format("failed preparing mmap weights artifact for {}", weights->string())));
  }
  // The preparer may itself answer with no path, and that answer is passed on unchanged.
  return std::move(*prepared);
}

std::expected<std::string, Error> json_path_text(const fs::path& path) {
  // pretty_json replaces invalid bytes, so without this test the reply could show a path that no
  // longer names the real folder.
  if (!parly::common::is_valid_utf8(path.native())) {
    return std::unexpected(Error("path contains invalid UTF-8 characters"));
  }
  return path.native();
}

std::expected<void, Error> emit_download_result(ModelDownloadResult r, std::ostream& out) {
  if (r.json) {
    // The path is checked before anything is written, so a failure leaves the stream without a
    // partial reply.
    PARLY_TRY(dir, json_path_text(r.model_dir));
    nlohmann::json o = nlohmann::json::object();
    // The name is given only when the download also made the model active; modelName below carries
    // it in both cases.
    o["activeModel"] = r.activated ? nlohmann::json(r.model_name) : nlohmann::json(nullptr);
    o["activated"] = r.activated;
    o["cacheDir"] = *dir;
    o["checks"] = artifact_checks_json(r.checks);
    o["downloadSkipped"] = r.download_skipped;
    o["inferenceReadiness"] = std::string(r.artifacts.inference_readiness());
    o["message"] = kReady;
    o["mmapWeightsPath"] =
        r.mmap_weights_path ? nlohmann::json(path_text(*r.mmap_weights_path)) : nlohmann::json(nullptr);
    o["modelId"] = r.model_id;
    o["modelName"] = r.model_name;
    o["ok"] = true;
    o["setupIssues"] = r.artifacts.setup_issues();
    o["source"] = r.source;
    o["warnings"] = r.warnings;
    out << pretty_json(o) << std::flush;
    return {};
  }
  std::string text = r.download_skipped ? fmt::format("model already cached and verified: {}\n", r.model_dir.string())
                                        : fmt::format("download complete: {}\n", r.model_dir.string());
  for (const auto& w : r.warnings) text += fmt::format("warning: {}\n", w);
  // The spacing repeats the 14-column name field of the check lines, so this path lines up with
  // their details.
  if (r.mmap_weights_path) text += fmt::format("ok mmap_weights   {}\n", r.mmap_weights_path->string());
  for (const auto& c : r.checks) text += artifact_check_text(c);
  text += r.activated ? fmt::format("set active model: {}\n", r.model_name)
                      : fmt::format("cached model: {}\n", r.model_name);
  text += fmt::format("{}\n", kReady);
  out << text << std::flush;
  return {};
}

// Always returns an error for the caller to pass on; the JSON reply is an addition to it, not a
// replacement. Without json nothing is written here.
Error incomplete_download(const ModelArtifacts& artifacts, const fs::path& dir, const std::string& id_key,
                          const std::string& id, const std::string& source, bool json, std::ostream& out) {
  const auto issues = artifacts.setup_issues();
  if (json) {
    nlohmann::json o = nlohmann::json::object();
    o["cacheDir"] = path_text(dir);
    o["checks"] = artifact_checks_json(build_artifact_checks(artifacts));
    o["inferenceReadiness"] = std::string(artifacts.inference_readiness());
    // The key comes from the caller, so different download sources can report their id under
    // different names.
    o[id_key] = id;
    o["ok"] = false;
    o["setupIssues"] = issues;
    o["source"] = source;
    out << pretty_json(o) << std::flush;
  }
  return Error(
      fmt::format("downloaded model is incomplete ({}): {}", artifacts.inference_readiness(), fmt::join(issues, ", ")));
}

}  // namespace serve::model
