// The verb handlers of parly-cli and the dispatch from a parsed command line to them. The
// handlers of the daemon, input devices, file transcription and diagnostics live in their own
// modules; `default_handlers` is the one table that names them.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/error.h"
#include "main/cli.h"

namespace dispatch {

using parly::common::Error;
// A handler prints its own output and reports success or the failure for the error line.
using Status = std::expected<void, Error>;

struct Handlers {
  std::function<Status(bool json)> start;
  std::function<Status(bool json)> stop;
  std::function<Status(bool json)> status;
  std::function<Status(bool json)> doctor;
  std::function<Status(bool json)> reload;
  std::function<Status(bool json)> input_show;
  std::function<Status(bool json)> input_list;
  std::function<Status(const std::optional<std::string>& id, const std::optional<std::string>& name, bool json)>
      input_set;
  // mode is "live" or "batch" when given.
  std::function<Status(const std::optional<std::string>& mode, const std::optional<std::string>& hook_mode,
                       bool background, bool debug, bool debug_json, bool json)>
      transcribe_start;
  std::function<Status(bool json, bool include_debug)> transcribe_status;
  std::function<Status(bool jsonl)> transcribe_stream;
  std::function<Status(bool json)> transcribe_pause;
  std::function<Status(bool json)> transcribe_resume;
  std::function<Status(const std::filesystem::path& path, const std::optional<std::filesystem::path>& output,
                       const std::optional<std::string>& language, bool json, bool profile)>
      transcribe_file;
  std::function<Status(const std::optional<std::string>& mode, bool json)> transcribe_stop;
  std::function<Status()> run_daemon;  // `__daemon`
};

// The failure of a verb whose handler is not part of this build.
Error not_available();

// Every verb's handler as this build has it.
Handlers default_handlers();

// Runs the verb: the exit status to end with (0, or the server's own for `serve`), or the failure.
std::expected<int, Error> run(const cli::Cli& cli, const Handlers& handlers);

}  // namespace dispatch
