// libFuzzer target for the two safetensors header readers: every input is written to a file and
// read with SafetensorsCatalog::load and read_safetensors_header_summary, which must turn any bytes
// into a result or an error without reading out of bounds, and must agree on the tensor count
// whenever the catalog accepts the header.
//
// It lives with the engine because it needs both the bridge's catalog and the engine's summary.
//
// Built by CMake with -DPARLY_BUILD_FUZZERS=ON (GCC's comparison tracing, clang's libFuzzer
// runtime); scripts/fuzz.sh builds, seeds (make_safetensors_seeds.sh) and runs every target:
//   ./build-fuzz/engine/voxparly/fuzz/safetensors_header_fuzz -use_value_profile=1
//     -max_total_time=60 -max_len=4096 CORPUS_DIR   (one command)
// A crashing input belongs in engine/parly-mlx/tests/safetensors_catalog_test.cpp as a case.
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/voxparly/safetensors_header_summary.h"
#include "lib/safetensors_catalog.h"

namespace {

std::string scratch_path() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/safetensors_header_fuzz." + std::to_string(::getpid());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = scratch_path();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return 0;
  }
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  auto catalog = parly_mlx::SafetensorsCatalog::load(path);
  const auto summary = voxparly::read_safetensors_header_summary(path);
  if (catalog && (!summary || summary->tensor_count != catalog->tensors.size())) {
    std::abort();
  }
  if (catalog) {
    // Exercise the record checks on whatever the header named.
    for (const auto& info : catalog->tensors) {
      (void)info.dtype_mlx();
      (void)info.shape_i32();
      if (info.file_range.second > catalog->file_len || info.file_range.first < catalog->data_start) {
        std::abort();
      }
      const auto dot = info.name.rfind('.');
      const std::string prefix = info.name.substr(0, dot == std::string::npos ? 0 : dot);
      (void)catalog->q4_tensor(prefix, 64);
      (void)catalog->mxfp8_tensor(prefix, 32, 8);
    }
  }
  return 0;
}
