// Conversion of a model in the publisher's release layout (params.json, tekken.json and one BF16 or
// F32 consolidated.safetensors) into the layout the engine runs: config.json with the quantisation,
// tekken.json, and consolidated.safetensors with the engine's names, linear weights quantised
// (4-bit affine in groups of 64 with bfloat16 scales and biases, or MXFP8), convolution weights
// transposed and every other tensor copied in its own element type.
//
// The weights are read tensor by tensor from the mapped input (pages dropped once converted, so the
// resident memory stays small), converted on every core and written straight to their place in the
// output file. Into the cache, the output goes to a hidden work folder first and is moved into
// place only when complete; a failure or an interruption leaves the cache as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/number_formats.h"
#include "serve/error.h"
#include "serve/model/context.h"
#include "serve/model/release.h"

namespace serve::model {

enum class ConvertForm { q4, mxfp8 };

inline constexpr std::string_view kConvertedSource = "converted";

// The cache folder name a form installs to by default.
std::string_view default_converted_name(ConvertForm form);

// What a conversion will read and write, settled before anything is written: every check of the
// release (names, shapes, element types, the file's length) has passed.
struct ConversionPlan {
  std::filesystem::path source_dir;
  ConvertForm form = ConvertForm::q4;
  ReleaseDims dims;
  std::vector<ReleaseTensor> tensors;
  std::uint64_t source_bytes = 0;  // tensor data read
  std::uint64_t output_bytes = 0;  // weights file written
};

// Refusals name the file or tensor: a folder already converted, a missing params.json, tekken.json
// or weights file, a tensor the release table does not name, one missing, a shape that disagrees
// with params.json, an element type other than BF16 or F32, a file shorter than its header says.
std::expected<ConversionPlan, Error> plan_release_conversion(const std::filesystem::path& source_dir, ConvertForm form);

struct ConvertOptions {
  parly::common::Q4Fit fit = parly::common::Q4Fit::LeastSquares;
  unsigned threads = 0;  // 0: every core
  // Polled while the weights are converted; true stops the conversion with "conversion interrupted".
  std::function<bool()> cancelled;
  // Source bytes converted so far, called from the converting thread now and then and once at the end.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

// Writes config.json, tekken.json and consolidated.safetensors into `destination` (created).
std::expected<void, Error> convert_release(const ConversionPlan& plan, const std::filesystem::path& destination,
                                           const ConvertOptions& options);

// Whether a folder holds a release-layout model (params.json without config.json, and weights
// whose names are the release's).
bool is_release_folder(const std::filesystem::path& dir);

struct ConvertIntoCache {
  std::filesystem::path source_dir;
  ConvertForm form = ConvertForm::q4;
  std::string name;  // the cache folder
  bool activate = true;
  bool json = false;
  std::string source = std::string(kConvertedSource);  // the result's "source"
  std::string model_id;                                // the result's "modelId"
  std::function<bool()> cancelled;
  // Written as converted-from.json into the converted folder before it is moved into place.
  std::optional<std::string> source_record;
  // Run once the converted model is in place, before it is activated and the result printed.
  std::function<std::expected<void, Error>()> after_install;
  // Source bytes converted so far, as ConvertOptions::progress.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

// The converter behind `model convert` and the hub download: free disk checked, conversion into
// `<models>/.<name>.convert`, install by rename, activation, the aligned copy and the printed result.
std::expected<void, Error> convert_release_into_cache(const ConvertIntoCache& request,
                                                      const ModelCommandContext& context);

// The converted copy (4-bit) of a release folder already in the cache for the folder's weights as
// they are (their size, modification time and header, recorded in the copy's converted-from.json);
// nothing when the cache holds none.
std::expected<std::optional<std::filesystem::path>, Error> existing_converted_release(
    const std::filesystem::path& release_dir);

// What a caller converting at start-up follows and controls.
struct ReleaseConversionWatch {
  // True stops the conversion ("conversion interrupted"), its work folder removed.
  std::function<bool()> cancelled;
  // The cache folder name chosen, before anything is converted.
  std::function<void(const std::string& name)> named;
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

// The converted copy of a release folder, made now when existing_converted_release finds none, so
// later starts use it at once. Progress and the conversion's result go to `log`; the active model
// is left alone.
std::expected<std::filesystem::path, Error> converted_release_in_cache(const std::filesystem::path& release_dir,
                                                                       std::ostream& log,
                                                                       const ReleaseConversionWatch& watch = {});

}  // namespace serve::model
