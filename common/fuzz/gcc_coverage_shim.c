/* GCC's -fsanitize-coverage=trace-cmp also reports float comparisons, which clang's libFuzzer
 * runtime has no callbacks for. Linking this file lets a GCC build of the fuzz targets use that
 * runtime (integer comparisons still feed libFuzzer's value profile). Only for the GCC route
 * described in safetensors_header_fuzz.cpp. */
#include <stdint.h>

void __sanitizer_cov_trace_cmpf(float a, float b) {
  (void)a;
  (void)b;
}
void __sanitizer_cov_trace_cmpd(double a, double b) {
  (void)a;
  (void)b;
}
