// The anchor of the fuzzing speed figures: libFuzzer's own loop, with the same
// instrumentation and sanitizers as the targets, around a target that does nothing.
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
