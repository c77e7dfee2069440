// parly-serve: the local transcription server. Everything lives in the server libraries; this file
// only sets up logging, links the engine backend in, hands over the arguments and turns the
// outcome into the exit status.
#include <iostream>
#include <string>
#include <vector>

#include "engine_backend/model_weights.h"
#include "engine_backend/startup_checks.h"
#include "engine_backend/voxparly_backend.h"
#include "serve/logging.h"
#include "serve/dispatch.h"

int main(int argc, char** argv) {
  serve::init_tracing();
  // An array runtime failure fails its request; the server keeps its other sessions.
  serve::install_returning_array_error_handler();
  std::vector<std::string> args(argv, argv + argc);
  return serve::main_entry(std::move(args), std::cout, std::cerr,
                           serve::ServeHooks{.voxparly = &serve::make_voxparly_backend,
                                             .out = nullptr,
                                             .prepare_mmap_weights = &serve::prepare_mmap_weights_with_engine});
}
