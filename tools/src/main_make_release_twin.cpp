// make-release-twin <converted-model-dir> <out-dir> [--bf16]: the model's twin in the release
// layout (see release_twin.h).
#include <iostream>
#include <string_view>

#include "release_twin.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && std::string_view(argv[3]) != "--bf16")) {
    std::cerr << "usage: make-release-twin <converted-model-dir> <out-dir> [--bf16]\n";
    return 2;
  }
  const auto floats = argc == 4 ? parly_tools::TwinFloat::BF16 : parly_tools::TwinFloat::F32;
  if (auto done = parly_tools::write_release_twin(argv[1], argv[2], floats); !done) {
    std::cerr << "error: " << done.error().chain() << "\n";
    return 1;
  }
  return 0;
}
