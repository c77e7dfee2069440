// The process entry of parly-cli: bundle forwarding, parsing, one verb, and the exit status
// (0 success; a failed verb after its error line: 1, or its kind's status from common/exit_status.h;
// 2 a usage error, 127 failed forwarding, or the server's own status for `serve`).
#pragma once

#include <filesystem>

#include "main/dispatch.h"

namespace entry {

struct Settings {
  std::filesystem::path bundle_path;  // the application's own copy; empty: never forward
  dispatch::Handlers handlers = dispatch::default_handlers();
};

int main(int argc, char** argv, const Settings& settings);

}  // namespace entry
