/* tlv test control: fault points that make a chosen call of a reader report a chosen
 * value, so that users can be tested against arrays that lie about themselves.
 *
 * Points are process-wide. Arm and disarm them while no other thread calls into tlv.
 */
#ifndef TLV_TEST_H
#define TLV_TEST_H

#include <stdint.h>

#include "tlv.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum tlv_fault_op {
    TLV_FAULT_SIZE_GET = 0,     /* tlv_aligned_array_size_get returns the chosen value */
    TLV_FAULT_NUM_TLVS,         /* tlv_aligned_array_get_num_tlvs returns the chosen value */
    TLV_FAULT_SIZE_GET_BOUNDED, /* tlv_aligned_array_size_get_bounded returns -1 */
    TLV_FAULT_NUM_TLVS_BOUNDED, /* tlv_aligned_array_get_num_tlvs_bounded returns -1 */
    TLV_FAULT_OP_COUNT
} tlv_fault_op;

/* Makes the nth call (1 = the next one) of op report value; nth 0 disarms. */
void tlv_fault_set(tlv_fault_op op, uint32_t nth, uint32_t value) TLV_NOEXCEPT;
/* As tlv_fault_set, but every call from the nth on reports value. */
void tlv_fault_set_sticky(tlv_fault_op op, uint32_t nth, uint32_t value) TLV_NOEXCEPT;
/* Disarms op. */
void tlv_fault_clear(tlv_fault_op op) TLV_NOEXCEPT;
/* Disarms every point. */
void tlv_fault_clear_all(void) TLV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
