/* tlv: aligned arrays of type-length-value entries.
 *
 * Format (all integers big-endian):
 *   array  = count:u16 body_len:u16 body
 *   body   = count entries, body_len bytes in all
 *   entry  = type:u16 len:u16 value[len] pad
 * where pad brings each entry to a multiple of 4 bytes (pad bytes are written as 0 and
 * not looked at by readers). The array's size is 4 + body_len, so an empty array is four
 * zero bytes: size 4, count 0; an array of one entry of length 0 has size 8.
 *
 * The second argument of every call is the alignment unit in 4-byte words; only 1 is
 * defined. For any other unit the unbounded readers return 0 and every other call
 * returns -1. The unbounded readers trust the array's own header; the _bounded readers
 * and entry_get are given the bytes available, never read past them, and refuse a
 * malformed array. All calls are safe from any number of threads at once.
 */
#ifndef TLV_H
#define TLV_H

#include <stdint.h>

#ifdef __cplusplus
#define TLV_NOEXCEPT noexcept /* no call throws */
extern "C" {
#else
#define TLV_NOEXCEPT
#endif

#define TLV_ARRAY_HDR_LEN 4u
#define TLV_ENTRY_HDR_LEN 4u

/* Size of the array in bytes, header included: 4 + body_len as the header says. 0 for a
 * null array or an undefined alignment unit. */
uint32_t tlv_aligned_array_size_get(const void *array, int align) TLV_NOEXCEPT;
/* Number of entries in the array: its count field. 0 for a null array or an undefined
 * alignment unit. */
uint32_t tlv_aligned_array_get_num_tlvs(const void *array, int align) TLV_NOEXCEPT;

/* Bounded forms: 0 with the result in *out, or -1 (out untouched) when the array does not
 * fit in avail bytes or is malformed: body_len not a multiple of 4, an entry running past
 * the body, or entries that do not fill the body exactly in count entries. */
int tlv_aligned_array_size_get_bounded(const void *array, uint32_t avail, int align,
                                       uint32_t *out) TLV_NOEXCEPT;
int tlv_aligned_array_get_num_tlvs_bounded(const void *array, uint32_t avail, int align,
                                           uint32_t *out) TLV_NOEXCEPT;

/* Writing: starts an empty array in buf (cap bytes, at least 4); 0 or -1. */
int tlv_aligned_array_init(void *buf, uint32_t cap, int align) TLV_NOEXCEPT;
/* Appends one entry (value may be null when len is 0) to the array in buf; 0, or -1 with
 * nothing written when it does not fit in cap bytes, when the array would pass the
 * format's limits (65535 entries, a body of 65535 bytes) or when buf's header does not
 * describe an array that fits in cap. */
int tlv_aligned_array_append(void *buf, uint32_t cap, int align, uint16_t type, const void *value,
                             uint16_t len) TLV_NOEXCEPT;
/* Reads entry n (from 0) of a valid array within avail bytes; 0 or -1 (n not below the
 * count, or the array malformed). *value points into the array; any out pointer may be
 * null. */
int tlv_aligned_array_entry_get(const void *array, uint32_t avail, int align, uint32_t n,
                                uint16_t *type, const void **value, uint16_t *len) TLV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
