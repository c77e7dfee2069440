// The verbs that control the background daemon from a short-lived client: start, stop, status,
// reload and the transcribe session verbs. Each exchanges requests over daemon.sock, starts the
// daemon when the verb needs one, and prints text lines or, with --json, pretty JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.h"
#include "daemon/managed_serve.h"
#include "daemon/protocol.h"

namespace parly::daemon {

using parly::common::Error;
using VerbStatus = std::expected<void, Error>;

// The liveness probe: up only when a reply arrives with `ok` and `running` both true.
bool ping_daemon();
// Probes at once and every 50 ms for up to 2 s.
bool wait_for_running();
// Starts the daemon and waits for it; "daemon did not start within timeout" when it never answers.
VerbStatus start_daemon_and_wait();
std::expected<DaemonResponse, Error> send_start_command(const std::optional<std::string>& mode,
                                                        const std::optional<std::string>& hook_mode,
                                                        bool hooks_enabled);
VerbStatus print_start_result(bool json, std::uint32_t pid, bool already_running);

// The replies made up here when no daemon is up.
DaemonResponse local_transcribe_stop_reply();
DaemonResponse local_transcribe_status_reply();

// The text lines of `status`, from the daemon's reply and the managed-server snapshot when one exists.
std::vector<std::string> status_text_lines(const DaemonResponse& reply,
                                           const std::optional<ParlyServeStatusSnapshot>& snapshot);

// A reply with `ok` false as the verb's failure: its error, or the fallback, of the kind the reply
// names (so the verb exits with that kind's status).
Error reply_error(const DaemonResponse& reply, const char* fallback);

VerbStatus start(bool json);
VerbStatus stop(bool json);
VerbStatus status(bool json);
VerbStatus reload(bool json);
VerbStatus transcribe_start(const std::optional<std::string>& mode, const std::optional<std::string>& hook_mode,
                            bool background, bool debug, bool debug_json, bool json);
VerbStatus transcribe_status(bool json, bool include_debug);
VerbStatus transcribe_pause(bool json);
VerbStatus transcribe_resume(bool json);
VerbStatus transcribe_stop(const std::optional<std::string>& mode, bool json);

}  // namespace parly::daemon
