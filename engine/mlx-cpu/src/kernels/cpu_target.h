// The cap on the kernels' instruction sets for the whole process (PARLY_CPU_TARGET): "native"
// lets Highway pick the best target this CPU has, "avx2" stops at AVX2 (the desktops and laptops
// without AVX-512), "scalar" runs Highway's portable code. The rule is pure; the cap itself is
// Highway's process-wide target mask, applied once at start and again only by an explicit call.
#pragma once

#include <optional>
#include <string_view>

namespace parly::mlxrt::kernels {

enum class CpuTarget { Native, Avx2, Scalar };

// "native", "avx2" or "scalar" after trimming white space, ASCII case ignored; nothing for any
// other text. An unset variable is the default, native.
std::optional<CpuTarget> cpu_target_from(std::string_view text);
std::string_view to_string(CpuTarget target);

// The cap read from PARLY_CPU_TARGET when the process started (native for an unset or unknown
// value), and whether the variable held text the rule did not take.
CpuTarget process_cpu_target();
bool process_cpu_target_unknown();

// Applies a cap now: every later kernel dispatch picks its target under it. The benches and the
// tests use it to run several caps in one process.
void apply_cpu_target(CpuTarget target);
// The cap in force (the start's, or the last one applied).
CpuTarget current_cpu_target();
// Highway's name of the instruction set the kernels run under the cap in force ("AVX3_ZEN4",
// "AVX3", "AVX2", "EMU128", ...).
std::string_view kernel_instruction_set();

}  // namespace parly::mlxrt::kernels
