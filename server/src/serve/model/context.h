// What the model command takes from its surroundings, gathered so tests can replace it: output
// streams, the engine's aligned-copy preparer, the resource probes, the HTTP settings and the
// request to stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "serve/model/checks.h"
#include "serve/model/http_fetch.h"
#include "serve/resources/resources.h"

namespace serve::model {

struct ModelCommandContext {
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
  MmapWeightsPreparer prepare_mmap_weights;
  // Free bytes of the volume holding a folder; resources::available_disk_bytes when empty.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> available_disk_bytes;
  // The plan's machine snapshot; resources::machine_resource_snapshot when empty.
  std::function<resources::MachineResourceSnapshot(const std::filesystem::path&)> machine_snapshot;
  // Total RAM for the UI policy; resources::total_ram_bytes when empty.
  std::function<std::optional<std::uint64_t>()> total_ram_bytes;
  HttpGetOptions http;
  // True once the user asked the command to stop (SIGINT, SIGTERM); downloads and conversions
  // then end with their work folders removed. Never true when empty.
  std::function<bool()> cancelled;

  std::ostream& out_stream() const;
  std::ostream& err_stream() const;
  std::optional<std::uint64_t> free_disk(const std::filesystem::path& dir) const;
};

}  // namespace serve::model
