/* tlv: aligned arrays of type-length-value entries.
 *
 * Format (all integers big-endian):
 *   array  = count:u16 body_len:u16 body
 *   body   = count entries, body_len bytes in all
 *   entry  = type:u16 len:u16 value[len] pad
 * where pad brings each entry to a multiple of 4 bytes. The array's size is
 * 4 + body_len, so an empty array is four zero bytes: size 4, count 0.
 *
 * The second argument of every call is the alignment unit in 4-byte words; only 1 is
 * defined. The unbounded readers trust the array's own header; the _bounded readers are
 * given the bytes available and never read past them.
 */
#ifndef TLV_H
#define TLV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TLV_ARRAY_HDR_LEN 4u
#define TLV_ENTRY_HDR_LEN 4u

/* Size of the array in bytes, header included. */
uint32_t tlv_aligned_array_size_get(const void *array, int align);
/* Number of entries in the array. */
uint32_t tlv_aligned_array_get_num_tlvs(const void *array, int align);

/* Bounded forms: 0 with the result in *out, or -1 when the array does not fit in avail
 * bytes or is malformed (entries that disagree with count or body_len). */
int tlv_aligned_array_size_get_bounded(const void *array, uint32_t avail, int align,
                                       uint32_t *out);
int tlv_aligned_array_get_num_tlvs_bounded(const void *array, uint32_t avail, int align,
                                           uint32_t *out);

/* Writing: starts an empty array in buf (cap bytes, at least 4); 0 or -1. */
int tlv_aligned_array_init(void *buf, uint32_t cap, int align);
/* Appends one entry; 0, or -1 when it does not fit in cap bytes (nothing written). */
int tlv_aligned_array_append(void *buf, uint32_t cap, int align, uint16_t type,
                             const void *value, uint16_t len);
/* Reads entry n (from 0) of a valid array within avail bytes; 0 or -1. */
int tlv_aligned_array_entry_get(const void *array, uint32_t avail, int align, uint32_t n,
                                uint16_t *type, const void **value, uint16_t *len);

#ifdef __cplusplus
}
#endif

#endif
