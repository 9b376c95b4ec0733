// The entry points of a fuzz target, as libFuzzer and the replay driver call them.
#ifndef KEL_FUZZ_FUZZ_TARGET_H
#define KEL_FUZZ_FUZZ_TARGET_H

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#endif
