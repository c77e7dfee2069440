// The quantisation variant text of a model ("4bit", "8bit", "fp", "<bits>bit"): from the
// configuration's bit count when it states one, otherwise from the model's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "serve/artifacts.h"

namespace serve::model {

std::string infer_model_variant(std::string_view name, const std::optional<ModelConfigSummary>& summary);
std::string infer_model_variant(std::string_view name, const ModelArtifacts& artifacts);

}  // namespace serve::model
