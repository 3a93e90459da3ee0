// The byte layout of the exported records. On ILP32 it is fixed exactly; on LP64 the
// pointers widen and the field order stays.
#include <cstddef>

#include "plait_api.h"

// Compile-time checks that stop the build when a record changes size or one of the listed fields
// moves; they generate no code. The first group is checked on every target, while the group under
// the UINTPTR_MAX test pins offsets and sizes that hold with four-byte pointers.
static_assert(sizeof(PLAIT_HDR) == PLAIT_HDR_LEN);
static_assert(offsetof(PLAIT_HDR, relate_id) == 20);
static_assert(offsetof(PLAIT_HDR, src_sap) == 24);
static_assert(offsetof(PLAIT_HDR, is_last_frag) == 28);
static_assert(offsetof(PLAIT_HDR, card_state) == 29);
static_assert(offsetof(PLAIT_HDR, ext_tlvs) == PLAIT_HDR_FIXED_LEN);
// An odd size rules out any alignment above 1, so the struct has no padding and may start at any
// address.
static_assert(sizeof(tarn_msg) == 29);
static_assert(sizeof(plait_bucket_key) == 28);
static_assert(sizeof(plait_opc_entry) == 8);
static_assert(sizeof(ordtab) == 24);
// Equal size and equal len offset put element i and its length at the same bytes in an array of
// either type.
static_assert(sizeof(plait_iovec) == sizeof(tarn_iovec));
static_assert(offsetof(plait_iovec, len) == offsetof(tarn_iovec, len));

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(plait_iovec) == 8);
static_assert(offsetof(plait_msg_desc, opc) == 4);
static_assert(offsetof(plait_msg_desc, saddr) == 12);
static_assert(offsetof(plait_msg_desc, daddr) == 20);
static_assert(offsetof(plait_msg_desc, tstamp) == 32);
static_assert(offsetof(plait_msg_desc, ha_seqno) == 40);
static_assert(offsetof(plait_msg_desc, relate_id) == 56);
static_assert(sizeof(plait_msg_desc) == 60);
static_assert(offsetof(plait_global_t, log_buf) == 4);
static_assert(offsetof(plait_global_t, initialized) == 1028);
static_assert(offsetof(plait_global_t, hist_initialized) == 1030);
static_assert(offsetof(plait_global_t, msg_desc) == 1032);
// The snapshot starts at 1032 and takes 60 bytes, so options follows at 1092 and its four bytes
// end the struct at 1096.
static_assert(offsetof(plait_global_t, options) == 1092);
static_assert(sizeof(plait_global_t) == 1096);
static_assert(offsetof(plait_bucket, msg_refs) == 12);
static_assert(offsetof(plait_bucket, tarn_q) == 24);
static_assert(offsetof(plait_bucket, complete) == 32);
static_assert(offsetof(plait_bucket, payload_len) == 36);
static_assert(offsetof(plait_bucket, payload) == 44);
static_assert(offsetof(plait_bucket, decomp_payload) == 48);
static_assert(offsetof(plait_bucket, flags) == 60);
static_assert(sizeof(plait_bucket) == 64);
static_assert(sizeof(tarn_send_attrs) == 76);
static_assert(offsetof(tarn_send_attrs, iov) == 20);
static_assert(offsetof(tarn_send_attrs, iov_count) == 24);
static_assert(offsetof(tarn_send_attrs, opc_ver) == 33);
#endif
