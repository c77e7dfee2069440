/* The instruction sets the kernels may use. PARLY_CPU_TARGET caps them for the whole process when
 * it starts ("native", the default: the best this CPU has; "avx2"; "scalar": the portable code),
 * so a machine without AVX-512 can be measured on one that has it. */
#ifndef PARLY_MLX_C_PARLY_CPU_TARGET_H
#define PARLY_MLX_C_PARLY_CPU_TARGET_H

#ifdef __cplusplus
extern "C" {
#endif

/* The cap in force: "native", "avx2" or "scalar". */
const char* mlx_parly_cpu_target(void);
/* 1 when PARLY_CPU_TARGET held text other than those three words (native is used then), else 0. */
int mlx_parly_cpu_target_unknown(void);
/* The instruction set the kernels run under that cap, by Highway's name ("AVX3_ZEN4", "AVX2",
 * "EMU128", ...). */
const char* mlx_parly_kernel_instruction_set(void);
/* Applies another cap for the rest of the process (benches and tests). Returns 0, or 1 for a name
 * other than the three above (nothing changes then). */
int mlx_parly_set_cpu_target(const char* name);

#ifdef __cplusplus
}
#endif

#endif
