// make-test-model: writes a model folder (configuration, tekken.json, consolidated.safetensors)
// for tests and benchmarks. All the work is in test_model.cpp; this only reads the command line.
#include <cstdio>
#include <string_view>
#include <vector>

#include "test_model.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (const auto arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(parly_tools::test_model_usage().c_str(), stdout);
      return 0;
    }
  }
  auto command = parly_tools::parse_test_model_args(args);
  if (!command) {
    std::fputs(command.error().message().c_str(), stderr);
    return 2;
  }
  if (auto written = parly_tools::write_test_model(command->out_dir, command->options); !written) {
    std::fprintf(stderr, "make-test-model: %s\n", written.error().chain().c_str());
    return 1;
  }
  return 0;
}
