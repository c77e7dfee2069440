// What start-up can know about a model before the first transcription: a weights file whose
// tensors the engine cannot hold (an element type it does not compute in, a byte range that
// disagrees with the shape, an absurd shape) and a configuration no model works with are refused
// here, with the file and tensor named, instead of failing, or ending the process, mid-request.
#pragma once

#include <expected>
#include <filesystem>

#include "serve/backend.h"
#include "serve/error.h"

namespace serve {

// Every tensor of a single safetensors file (or of each shard an index names).
std::expected<void, Error> check_weights_file(const std::filesystem::path& path);

// The configuration values and tokenizer facts the engine sizes itself by.
std::expected<void, Error> check_engine_settings(const VoxparlySettings& settings);

// Replaces the array runtime's exit-on-error handler with one that logs: a runtime failure then
// comes back from its call and becomes that request's error, and the server goes on serving.
void install_returning_array_error_handler();

}  // namespace serve
