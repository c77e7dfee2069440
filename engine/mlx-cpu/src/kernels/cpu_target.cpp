// PARLY_CPU_TARGET through Highway's target mask: the targets above the cap are disabled, so each
// dynamic dispatch picks the best one left (Highway falls back to its static target when none is).
#include "kernels/cpu_target.h"

#include "kernels/hwy_targets.h"

#include <hwy/highway.h>
#include <hwy/targets.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace parly::mlxrt::kernels {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The targets a cap turns off. Highway numbers better x86 targets with lower bits, so AVX2's cap
// is every bit below AVX2's; the scalar cap leaves only the portable targets.
int64_t disabled_by(CpuTarget target) {
  switch (target) {
    case CpuTarget::Native:
      return 0;
    case CpuTarget::Avx2:
      return HWY_AVX2 - 1;
    case CpuTarget::Scalar:
      return ~static_cast<int64_t>(HWY_EMU128 | HWY_SCALAR);
  }
  return 0;
}

struct StartTarget {
  CpuTarget target = CpuTarget::Native;
  bool unknown = false;
};

const StartTarget& start_target() {
  static const StartTarget start = [] {
    StartTarget s;
    if (const char* env = std::getenv("PARLY_CPU_TARGET")) {
      if (const auto parsed = cpu_target_from(env)) {
        s.target = *parsed;
      } else {
        s.unknown = true;
      }
    }
    return s;
  }();
  return start;
}

// The targets left by the mask. Without a supported set held, this Highway's SupportedTargets()
// points the chosen target at every detected target, mask or not, and leaves the masked choice to
// its caller: choose again under the mask, or every dispatch after this call would ignore it.
int64_t masked_targets() {
  const int64_t targets = hwy::SupportedTargets();
  hwy::GetChosenTarget().Update(targets);
  return targets;
}

std::atomic<CpuTarget>& current() {
  static std::atomic<CpuTarget> value{CpuTarget::Native};
  return value;
}

// Applied while the program starts, before any kernel can run.
[[maybe_unused]] const bool kAppliedAtStart = [] {
  apply_cpu_target(start_target().target);
  return true;
}();

}  // namespace

std::optional<CpuTarget> cpu_target_from(std::string_view text) {
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return std::nullopt;
  text = text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
  for (const CpuTarget t : {CpuTarget::Native, CpuTarget::Avx2, CpuTarget::Scalar}) {
    if (ascii_iequal(text, to_string(t))) return t;
  }
  return std::nullopt;
}

std::string_view to_string(CpuTarget target) {
  switch (target) {
    case CpuTarget::Native:
      return "native";
    case CpuTarget::Avx2:
      return "avx2";
    case CpuTarget::Scalar:
      return "scalar";
  }
  return "native";
}

CpuTarget process_cpu_target() {
  return start_target().target;
}

bool process_cpu_target_unknown() {
  return start_target().unknown;
}

void apply_cpu_target(CpuTarget target) {
  hwy::SetSupportedTargetsForTest(0);
  hwy::DisableTargets(disabled_by(target));
  if (target != CpuTarget::Native) {
    // Held as the supported set too: with it in place, asking Highway what the CPU supports
    // (anywhere in the process) no longer points the dispatch at the best detected target.
    hwy::SetSupportedTargetsForTest(masked_targets());
  }
  (void)masked_targets();
  current().store(target);
}

CpuTarget current_cpu_target() {
  return current().load();
}

std::string_view kernel_instruction_set() {
  // The best target both compiled here and left by the cap: what a dispatch picks.
  const int64_t targets = masked_targets() & HWY_TARGETS;
  const int64_t best = targets & -targets;
  return best ? hwy::TargetName(best) : hwy::TargetName(HWY_STATIC_TARGET);
}

}  // namespace parly::mlxrt::kernels
