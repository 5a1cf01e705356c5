// Built into the fuzzing build only (ORVEX_FUZZ): GCC's comparison tracing also reports
// floating-point comparisons, which the fuzzing engine has no hook for. They steer nothing worth
// steering (no parser compares floats), so they are received here and dropped.
#include <cstdint>

extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
