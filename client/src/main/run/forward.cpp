// Forwarding runs before the command line is looked at, so it applies to every invocation,
// malformed ones and `__daemon` included; arguments pass as the bytes they are.
#include "main/run/forward.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace forward {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

bool should_forward(const Facts& facts) {
  if (!facts.bundle_exists) return false;
  if (!facts.own_canonical && !facts.bundle_canonical) return false;
  if (facts.own_canonical && facts.bundle_canonical && *facts.own_canonical == *facts.bundle_canonical) return false;
  return !facts.no_forward;
}

Facts gather(const fs::path& bundle_path) {
  Facts facts;
  facts.own_canonical = canonical_of("/proc/self/exe");
  facts.bundle_canonical = canonical_of(bundle_path);
  struct stat st {};
  facts.bundle_exists = ::stat(bundle_path.c_str(), &st) == 0;
  facts.no_forward = std::getenv("PARLY_NO_FORWARD") != nullptr;
  return facts;
}

std::optional<int> forward_if_needed(const fs::path& bundle_path, int argc, char** argv) {
  if (bundle_path.empty() || !should_forward(gather(bundle_path))) return std::nullopt;
  const std::string program = bundle_path.string();
  std::vector<char*> args;
  args.push_back(const_cast<char*>(program.c_str()));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(program.c_str(), args.data());
  std::fprintf(stderr, "parly: failed forwarding to app bundle: %s\n", std::strerror(errno));
  return 127;
}

}  // namespace forward
