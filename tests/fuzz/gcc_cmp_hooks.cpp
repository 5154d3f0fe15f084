// g++'s -fsanitize-coverage=trace-cmp also reports comparisons of floating
// point values, which libFuzzer has no hooks for: they are not a signal
// here.
extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
