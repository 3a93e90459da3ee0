// The TLV helpers of the contract: the unbounded readers.
#include <tlv.h>

#include "stub_real.h"

STUB_FORWARD(uint32_t, tlv_aligned_array_size_get, (const void *array, int align), (array, align))
STUB_FORWARD(uint32_t, tlv_aligned_array_get_num_tlvs, (const void *array, int align),
             (array, align))
