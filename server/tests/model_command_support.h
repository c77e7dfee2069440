// The model command as its tests run it: what it prints kept in two strings, and a disk with room
// for anything (a test that wants a full disk sets its own `available_disk_bytes`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "serve/model/context.h"

namespace model_test {

class ModelCommandTest : public ::testing::Test {
 protected:
  ModelCommandTest() {
    context.out = &out;
    context.err = &err;
    context.available_disk_bytes = [](const std::filesystem::path&) {
      return std::optional<std::uint64_t>(std::uint64_t{1} << 40);
    };
  }

  std::ostringstream out;
  std::ostringstream err;
  serve::model::ModelCommandContext context;
};

}  // namespace model_test
