// Which instruction sets the kernels are compiled for. Every kernel file includes this before
// Highway: AVX-512 and AVX2 for this platform's machines, plus Highway's portable scalar code so
// the library still runs on any x86-64. The SSE levels in between add compile time and nothing else.
#pragma once

#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4)
#endif
