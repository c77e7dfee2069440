// The build facts as compiled into this program: one key/value table generated at configure time
// from the build settings. Only AppBuildInfo reads it.
#pragma once

#include <map>
#include <string>

namespace parly::app {

const std::map<std::string, std::string>& compiledBuildFacts();

}  // namespace parly::app
