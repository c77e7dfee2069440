// The model command's subcommands: option rules of the downloads, and the text and JSON replies of
// list, set and clear. Planning, downloads and checks live in their own files.
#include "serve/model/command.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <cstdlib>
#include <ostream>

#include "common/ascii.h"
#include "common/try.h"
#include "common/utf8.h"
#include "serve/model/cache.h"
#include "serve/model/checks.h"
#include "serve/model/convert.h"
#include "serve/model/hf.h"
#include "serve/model/interrupt.h"
#include "serve/model/inventory.h"
#include "serve/model/mirror.h"
#include "serve/model/variant.h"
#include "serve/paths.h"
#include "serve/planner/planner.h"

namespace serve::model {
namespace fs = std::filesystem;

namespace {

// Runs the model subcommands: each handler checks its options, calls the inventory, planner,
// download, conversion or cache code, and prints the outcome as text or JSON. The dispatcher picks
// the handler by the type held in the parsed command. Streams, machine readings and cancellation
// come from one context, which is handed down through the calls. Downloads and conversions also
// run under a signal watch, whose state reaches them through the context's cancel functions.
// Errors are returned, not printed, except when a signal is about to end the process.
constexpr std::string_view kReady = "Ready! Start with: parly-serve start";
constexpr std::string_view kMismatchWarning =
    "weight format mismatch detected; runtime may need converted or matching weight layout";

// An option left out, given empty or given as spaces counts as not given, so the option rules
// below treat all three alike.
bool blank(const std::optional<std::string>& value) {
  return !value || parly::common::trim_whitespace(*value).empty();
}

// The JSON document is built completely before output starts, so a failure in it prints nothing.
std::expected<void, Error> run_list(bool json, const ModelCommandContext& context) {
  PARLY_TRY(inventory, cached_model_inventory());
  if (json) {
    PARLY_TRY(doc, inventory_json(*inventory));
    context.out_stream() << pretty_json(*doc) << std::flush;
  } else {
    context.out_stream() << inventory_text(*inventory) << std::flush;
  }
  return {};
}

std::expected<void, Error> run_plan(const model_command::Plan& plan, bool json, const ModelCommandContext& context) {
  PARLY_TRY(inventory, cached_model_inventory());
  PARLY_TRY(models_dir, models_root());
  const fs::path models = *models_dir;
  // A snapshot function in the context takes the place of the real machine reading. Both are given
  // the models folder.
  const auto machine =
      context.machine_snapshot ? context.machine_snapshot(models) : resources::machine_resource_snapshot(models);
  // The plan combines the machine's resources with what is already cached, so the inventory has to
  // be read first.
  const auto result =
      planner::plan_model_tiers(machine, model::cached_tier_state(*inventory), plan.setting, plan.recording);
  context.out_stream() << (json ? pretty_json(planner::tier_plan_json(result)) : planner::tier_plan_text(result))
                       << std::flush;
  return {};
}

std::expected<void, Error> run_ui_policy(bool json, const ModelCommandContext& context) {
  // As in the plan, a function in the context replaces the real memory reading.
  const auto ram = context.total_ram_bytes ? context.total_ram_bytes() : resources::total_ram_bytes();
  const auto policy = planner::tier_ui_policy(ram);
  context.out_stream() << (json ? pretty_json(planner::tier_ui_policy_json(policy))
                                : planner::tier_ui_policy_text(policy))
                       << std::flush;
  return {};
}

// A mirror is used when one is configured (PARLY_MODEL_MIRROR_URL, or a real base built in);
// otherwise the hub.
bool mirror_configured() {
  // Any value that is not blank selects the mirror. A variable set to spaces does not switch it
  // off; the built-in address then decides, and one ending in ".invalid" counts as none.
  if (const char* value = std::getenv(kModelMirrorUrlVariable)) {
    if (!parly::common::trim_whitespace(value).empty()) return true;
  }
  return !default_model_mirror_url().ends_with(".invalid");
}

std::expected<void, Error> run_download(const model_command::Download& d, bool json,
                                        const ModelCommandContext& context) {
  // Only contradictory pairs are refused. --fp together with --mxfp8 passes, because both lead to
  // the MXFP8 form below.
  if (d.fp && d.four_bit) return std::unexpected(Error("--fp and --4bit are mutually exclusive"));
  if (d.mxfp8 && d.four_bit) return std::unexpected(Error("--mxfp8 and --4bit are mutually exclusive"));
  // Both values are settled before the source is chosen, so an error in either ends the command on
  // the hub route too.
  PARLY_TRY(id, mirror_selection_value(d.mirror_model_id, "model-4bit", "model id"));
  PARLY_TRY(version, mirror_selection_value(d.mirror_model_version, "v1", "model version"));
  const bool activate = !d.no_activate;
  // --4bit is left out on purpose of this test: it is the default form on both routes, so giving
  // it alone does not turn a configured mirror into a hub download.
  const bool hub_options = !blank(d.model) || d.fp || d.mxfp8;

  if (!hub_options && mirror_configured()) {
    // The flag asks for the 4-bit model, so it fits only that id. With --4bit and another id such
    // as "model-x" the two requests disagree and the command stops.
    if (d.four_bit && *id != "model-4bit") {
      return std::unexpected(Error(fmt::format("--4bit cannot be combined with --mirror-model-id {}", *id)));
    }
    return download_model_from_mirror(d.force, *id, *version, activate, json, context);
  }
  // From here the hub is used, either because a hub option was given or because no mirror is
  // configured. Mirror options would have no effect, so they are refused, and the message names
  // whichever of the two reasons applies.
  if (!blank(d.mirror_model_id) || !blank(d.mirror_model_version)) {
    return std::unexpected(
        Error(hub_options ? "--mirror-model-id/--mirror-model-version cannot be combined with --fp or --model"
                          : "--mirror-model-id/--mirror-model-version need a model mirror (PARLY_MODEL_MIRROR_URL)"));
  }
  HubDownload request;
  request.repo = blank(d.model) ? std::string(kDefaultHfRepo) : std::string(parly::common::trim_whitespace(*d.model));
  // 4-bit is the form unless --fp or --mxfp8 asks for the other.
  request.form = d.fp || d.mxfp8 ? ConvertForm::mxfp8 : ConvertForm::q4;
  // Letter case is ignored, so the default repository typed in another case still gets the default
  // folder name.
  const bool default_repo = parly::common::ascii_iequals(request.repo, kDefaultHfRepo);
  // The form is part of the name, so two conversions of one repository land in separate folders: a
  // base name "foo" gives "foo-4bit" or "foo-mxfp8".
  request.name = default_repo ? std::string(default_converted_name(request.form))
                              : fmt::format("{}-{}", hf_model_name_for_repo(request.repo),
                                            request.form == ConvertForm::q4 ? "4bit" : "mxfp8");
  request.force = d.force;
  request.activate = activate;
  request.json = json;
  request.keep_release = d.keep_release;
  if (d.fp) {
    // The note goes to the error stream, which keeps the JSON reply on the output stream
    // parseable.
    context.err_stream() << "--fp: the engine runs MXFP8 as its closest form to the full-precision release; the "
                            "download is converted to MXFP8\n"
                         << std::flush;
  }
  return download_hf_model_to_cache(request, context);
}

std::expected<void, Error> run_convert(const model_command::Convert& c, bool json, const ModelCommandContext& context) {
  const ConvertForm form = c.mxfp8 ? ConvertForm::mxfp8 : ConvertForm::q4;
  ConvertIntoCache request;
  request.source_dir = c.release_dir;
  request.form = form;
  // A blank name falls back to the default of the chosen form; a given one loses its surrounding
  // whitespace.
  request.name =
      blank(c.name) ? std::string(default_converted_name(form)) : std::string(parly::common::trim_whitespace(*c.name));
  request.activate = !c.no_activate;
  request.json = json;
  // The conversion gets only this function from the context for cancelling, so without it an
  // interrupt would not stop the work early.
  request.cancelled = context.cancelled;
  return convert_release_into_cache(request, context);
}

// Inspects the folder completely before recording anything, so a refused model leaves the earlier
// choice in place. Missing artifacts and unloadable weights are refused, while a format mismatch
// is recorded with a warning.
std::expected<void, Error> run_set(const model_command::Set& set, bool json, const ModelCommandContext& context) {
  PARLY_TRY(dir, resolve_cached_model_dir_by_name(set.name));
  PARLY_TRY(artifacts, resolve_model_artifacts_for_paths(*dir, std::nullopt));
  const auto checks = build_artifact_checks(*artifacts);
  const std::string variant = infer_model_variant(set.name, artifacts->config_summary);
  const std::string readiness(artifacts->inference_readiness());
  const auto issues = artifacts->setup_issues();
  std::ostream& out = context.out_stream();

  // Weights the engine cannot load (full precision under its names, or no quantisation metadata)
  // are refused as incomplete ones are: no start could run them.
  const auto quantization = std::ranges::find_if(checks, [](const auto& c) { return c.name == "quantization"; });
  // The quantization check can refuse only a folder that is otherwise ready. An incomplete folder
  // is already refused for its missing files, and a mismatched one keeps its warning.
  const bool unloadable = readiness == "artifacts_ready" && quantization != checks.end() && !quantization->ok;
  if (readiness == "artifacts_incomplete" || unloadable) {
    if (json) {
      nlohmann::json o = nlohmann::json::object();
      // This is the name that was asked for; with ok false it has not been recorded as active.
      o["activeModel"] = set.name;
      o["checks"] = artifact_checks_json(checks);
      o["inferenceReadiness"] = readiness;
      o["message"] = unloadable ? quantization->detail : std::string("model artifacts are incomplete");
      o["modelDir"] = path_text(*dir);
      o["ok"] = false;
      o["setupIssues"] = issues;
      o["variant"] = variant;
      out << pretty_json(o) << std::flush;
    }
    // In this branch a readiness other than incomplete means unloadable, and that guarantees that
    // the quantization iterator points at a check.
    if (readiness != "artifacts_incomplete") {
      return std::unexpected(Error(fmt::format("model '{}' cannot be run: {}. {}", set.name, quantization->detail,
                                               quantization->suggested_fix.value_or(""))));
    }
    return std::unexpected(
        Error(fmt::format("model '{}' is missing required artifacts: {}", set.name, fmt::join(issues, ", "))));
  }

  const bool warned = readiness == "artifacts_mismatch";
  // The record is written before any reply, so a failed write is never preceded by a success
  // message.
  PARLY_TRY_VOID(write_active_model_name(set.name));
  if (json) {
    nlohmann::json o = nlohmann::json::object();
    o["activeModel"] = set.name;
    o["checks"] = artifact_checks_json(checks);
    o["inferenceReadiness"] = readiness;
    o["message"] = kReady;
    o["modelDir"] = path_text(*dir);
    o["ok"] = true;
    o["ready"] = true;
    o["setupIssues"] = issues;
    o["variant"] = variant;
    // The key is always there and holds null without a mismatch, so readers need not test for its
    // presence.
    o["warning"] = warned ? nlohmann::json(kMismatchWarning) : nlohmann::json(nullptr);
    out << pretty_json(o) << std::flush;
    return {};
  }
  std::string text = fmt::format("set active model: {}\npath: {}\n", set.name, dir->string());
  for (const auto& c : checks) text += artifact_check_text(c);
  if (warned) text += "warning: weight format mismatch detected (see checks above)\n";
  text += fmt::format("{}\n", kReady);
  out << text << std::flush;
  return {};
}

std::expected<void, Error> run_clear(const model_command::Clear& clear, bool json, const ModelCommandContext& context) {
  // Exactly one of the two must be given; the two tests refuse both together and neither, so the
  // name may be dereferenced below whenever --all is absent.
  if (clear.all && clear.name) return std::unexpected(Error("cannot provide model name with --all"));
  if (!clear.all && !clear.name) return std::unexpected(Error("provide a model name or --all"));
  PARLY_TRY(models_dir, models_root());
  const fs::path models = *models_dir;
  ClearSelection selection{.all = clear.all, .one = {}};
  if (!clear.all) {
    // A missing models folder answers before the name is looked up.
    std::error_code ec;
    (void)fs::status(models, ec);
    // With a models folder the name is resolved to a real folder, and a name that cannot be
    // resolved ends the command here.
    if (!ec) {
      PARLY_TRY(dir, resolve_cached_model_dir_by_name(*clear.name));
      selection.one = std::move(*dir);
    } else if (auto ok = check_model_folder_name(*clear.name); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  PARLY_TRY(result, clear_cached_models(selection));
  std::ostream& out = context.out_stream();
  // A missing models folder is a success with nothing to do. In JSON it gives an empty removed
  // array and a message, without the clearedActiveModel key.
  if (result->models_dir_missing) {
    if (json) {
      nlohmann::json o = nlohmann::json::object();
      o["cacheDir"] = path_text(models);
      o["message"] = "no cached models to clear";
      o["ok"] = true;
      o["removed"] = nlohmann::json::array();
      out << pretty_json(o) << std::flush;
    } else {
      out << "no cached models to clear\n" << std::flush;
    }
    return {};
  }
  if (json) {
    nlohmann::json o = nlohmann::json::object();
    o["cacheDir"] = path_text(models);
    o["clearedActiveModel"] = result->cleared_active_model;
    o["ok"] = true;
    o["removed"] = result->removed;
    out << pretty_json(o) << std::flush;
    return {};
  }
  // The list can be empty only with --all, when the models folder holds no folders; a single named
  // model is always listed after its removal.
  std::string text = result->removed.empty()
                         ? std::string("no cached models removed\n")
                         : fmt::format("removed cached models: {}\n", fmt::join(result->removed, ", "));
  if (result->cleared_active_model) text += "active model selection cleared\n";
  out << text << std::flush;
  return {};
}

}  // namespace

// Dispatches on the type held by the command. Only downloads and conversions get the signal watch;
// the other subcommands receive the caller's context unchanged.
std::expected<void, Error> run_model_command(ModelCli cli, const ModelCommandContext& context) {
  // Downloads and conversions stop at SIGINT or SIGTERM with their work folders removed, then the
  // process ends as the signal asks.
  const auto interruptible = [&](const auto& work) -> std::expected<void, Error> {
    // Declared before the context copy, whose cancel function refers to it, so the watch outlives
    // that function.
    InterruptWatch watch;
    ModelCommandContext watched = context;
    // A cancel function supplied by the caller is kept; the watch fills the gap only when there is
    // none.
    if (!watched.cancelled) watched.cancelled = [&watch] { return watch.requested(); };
    // Transfers have a cancel function of their own. It takes over the one just settled, so one
    // request stops both the HTTP traffic and the work around it.
    if (!watched.http.cancelled) watched.http.cancelled = watched.cancelled;
    auto done = work(watched);
    // The work has returned by now, so its own cleanup is over before the signal is acted on.
    if (watch.requested()) {
      // The error has to be printed here, because the next call may end the process and the caller
      // would then never see it.
      if (!done) context.err_stream() << "error: " << done.error().chain() << "\n" << std::flush;
      watch.finish_if_requested();
    }
    return done;
  };
  return std::visit(
      [&](const auto& command) -> std::expected<void, Error> {
        using T = std::decay_t<decltype(command)>;
        // The type is tested at compile time. The last branch takes whatever is left, so a new
        // subcommand needs its own branch before it.
        if constexpr (std::is_same_v<T, model_command::List>) {
          return run_list(cli.json, context);
        } else if constexpr (std::is_same_v<T, model_command::Plan>) {
          return run_plan(command, cli.json, context);
        } else if constexpr (std::is_same_v<T, model_command::UiPolicy>) {
          return run_ui_policy(cli.json, context);
        } else if constexpr (std::is_same_v<T, model_command::Download>) {
          return interruptible([&](const ModelCommandContext& c) { return run_download(command, cli.json, c); });
        } else if constexpr (std::is_same_v<T, model_command::Convert>) {
          return interruptible([&](const ModelCommandContext& c) { return run_convert(command, cli.json, c); });
        } else if constexpr (std::is_same_v<T, model_command::Set>) {
          return run_set(command, cli.json, context);
        } else {
          return run_clear(command, cli.json, context);
        }
      },
      cli.command);
}

}  // namespace serve::model
