// parly-cli: the client and, under `__daemon`, the background daemon.
#include "main/run/entry.h"

#ifndef PARLY_BUNDLE_CLI_PATH
#define PARLY_BUNDLE_CLI_PATH ""
#endif

int main(int argc, char** argv) {
  return entry::main(argc, argv, entry::Settings{.bundle_path = PARLY_BUNDLE_CLI_PATH});
}
