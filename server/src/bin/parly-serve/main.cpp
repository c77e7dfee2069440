// parly-serve: the local transcription server. Everything lives in parly_serve_core; this file
// only sets up logging, hands over the arguments and turns the outcome into the exit status.
#include <iostream>
#include <string>
#include <vector>

#include "serve/logging.h"
#include "serve/mod.h"

int main(int argc, char** argv) {
  serve::init_tracing();
  std::vector<std::string> args(argv, argv + argc);
  return serve::main_entry(std::move(args), std::cout, std::cerr);
}
