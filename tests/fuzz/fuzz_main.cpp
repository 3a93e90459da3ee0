// libFuzzer's entry point for one target; PLAIT_FUZZ_ENTRY names the target's function.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return PLAIT_FUZZ_ENTRY(data, size);
}
