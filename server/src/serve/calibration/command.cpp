// The calibrate-live command: options first (so a bad value fails before any model is touched),
// then the mock run, or model folder, artifacts, backend, identity, fixture and the run.
#include "serve/calibration/command.h"

#include <ostream>

#include <fmt/format.h>

#include "common/try.h"
#include "serve/calibration/fixture.h"
#include "serve/calibration/identity.h"
#include "serve/calibration/options.h"
#include "serve/calibration/run.h"
#include "serve/model_dir.h"

namespace serve::calibration {
namespace {

// Runs one calibration and reports it, with either a mock result or a backend built in this
// process. run_calibrate_live checks the options, picks the source of the result and passes it to
// report_result, which prints before it judges. real_run copies the command's options into a Cli,
// because artifact resolution takes the start options in that form. An error before a result
// exists prints nothing to the output stream, while a result that is not ok is both printed and
// returned as an error.
std::expected<LiveCalibrationResult, Error> real_run(const CalibrateLiveCli& cli, const LiveCalibrationOptions& options,
                                                     const VoxparlyFactory& voxparly) {
  Cli start;
  start.model = cli.model;
  start.model_dir = cli.model_dir;
  start.backend = cli.backend;
  start.temperature = cli.temperature;
  start.transcription_delay_ms = cli.transcription_delay_ms;
  start.tekken_path = cli.tekken_path;
  // A folder given on the command line wins; the search runs only without one. It has to be
  // settled here, before the artifacts are resolved from `start`.
  if (!start.model_dir) {
    start.model_dir = resolve_start_model_dir();
    if (!start.model_dir) return std::unexpected(Error(std::string(kNoModelFound)));
  }
  PARLY_TRY(artifacts, resolve_model_artifacts(start));
  PARLY_TRY(built, build_backend(BackendSettings{.backend = start.backend,
                                                 .transcription_delay_ms = start.transcription_delay_ms},
                                 *artifacts, voxparly));
  // Borrowed from `built`, which keeps ownership until this function returns and so outlasts the
  // run.
  RealtimeBackend& backend = *built->backend;
  // The name comes from the backend that was built and not from the option, which may only say
  // "auto".
  const LiveCalibrationIdentity identity =
      LiveCalibrationIdentity::for_artifacts(backend.name(), start.model, *artifacts);

  const auto path = cli.fixture ? cli.fixture : default_calibration_fixture_path();
  if (!path) return std::unexpected(Error(kMissingFixtureOption));
  PARLY_TRY(fixture, load_calibration_fixture(*path));
  return run_live_calibration_with_backend(backend, *fixture, options, identity);
  // The backend, fixture and artifacts are released here, before anything is printed.
}

}  // namespace

std::string result_json_text(const LiveCalibrationResult& result) {
  return to_ordered_json(result).dump(2) + "\n";
}

std::string result_text_lines(const LiveCalibrationResult& result) {
  std::string out = fmt::format("live calibration ok={} mode={} fixture={} budget={}\n", result.ok, result.mode,
                                result.fixture.id, result.selected_budget ? result.selected_budget->label : "none");
  if (result.paces) {
    // The list holds pointers into result.paces, so no pace is copied, and its order fixes the
    // order of the printed lines.
    for (const auto& [name, pace] : {std::pair{"blitz", &result.paces->blitz}, std::pair{"quick", &result.paces->quick},
                                     std::pair{"moderate", &result.paces->moderate}}) {
      // The real-time factor is printed with three decimals, so 0.25 appears as 0.250.
      out += fmt::format(
          "{}: commit_ms={} partial_every_n_commits={} min_feed_tokens={} transcription_delay_ms={} live_rtf={:.3f}\n",
          name, pace->commit_ms, pace->partial_every_n_commits, pace->min_feed_tokens, pace->transcription_delay_ms,
          pace->live_rtf);
    }
  }
  if (result.error) out += fmt::format("error={}\n", *result.error);
  return out;
}

std::expected<void, Error> run_calibrate_live(CalibrateLiveCli cli, const VoxparlyFactory& voxparly,
                                              std::ostream& out) {
  // Checked for the mock run too, so a bad threshold fails the same way in both modes.
  PARLY_TRY(options, LiveCalibrationOptions::from_values(cli.fast_live_rtf, cli.steady_live_rtf, cli.stable_live_rtf,
                                                         cli.safe_live_rtf, cli.max_duration_ms, cli.redact_text));

  std::expected<LiveCalibrationResult, Error> result =
      cli.mock ? std::expected<LiveCalibrationResult, Error>(run_mock_live_calibration(*options))
               : real_run(cli, *options, voxparly);
  if (!result) return std::unexpected(std::move(result.error()));

  return report_result(*result, cli.json, out);
}

std::expected<void, Error> report_result(const LiveCalibrationResult& result, bool json, std::ostream& out) {
  // Flushed before the failure is returned, so the result is already out when the caller reports
  // the error.
  out << (json ? result_json_text(result) : result_text_lines(result)) << std::flush;
  if (!result.ok) return std::unexpected(Error(result.error.value_or(kCalibrationFailed)));
  return {};
}

}  // namespace serve::calibration
