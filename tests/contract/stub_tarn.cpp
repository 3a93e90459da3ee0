// The transport's contract calls, and the payload length that the bounds checks need.
#include <tarn.h>

#include "stub_real.h"

// Passes queue handles and message pointers unchanged to the real transport, which keeps all queue
// state. No call here opens a queue or receives: the tests get those from the real library by
// dlopen, and their handles work here because loading the same path again yields the same copy.
// Adding tarn_open or a footprint or snapshot reader would make it visible to dlsym and fail the
// test that expects them absent. A name the real library lacks aborts at its first call, not at
// load.
STUB_FORWARD(void *, tarn_payload_get, (const tarn_msg *m), (m))
STUB_FORWARD(uint32_t, tarn_payload_len_get, (const tarn_msg *m), (m))
STUB_FORWARD(int, tarn_saddr_get, (const tarn_msg *m, tarn_addr *out), (m, out))
STUB_FORWARD(int, tarn_daddr_get, (const tarn_msg *m, tarn_addr *out), (m, out))
STUB_FORWARD(uint8_t, tarn_opc_version_get, (const tarn_msg *m), (m))
STUB_FORWARD(uint32_t, tarn_opc_get, (const tarn_msg *m), (m))
STUB_FORWARD(uint32_t, tarn_msg_type_get, (const tarn_msg *m), (m))
STUB_FORWARD(uint32_t, tarn_sync_event_get, (const tarn_msg *m), (m))
STUB_FORWARD(uint32_t, tarn_msg_id_get, (const tarn_msg *m), (m))
STUB_FORWARD(uint32_t, tarn_rr_token_get, (const tarn_msg *m), (m))
STUB_FORWARD(int64_t, tarn_timestamp_get, (const tarn_msg *m), (m))
STUB_FORWARD(int64_t, tarn_ha_seqno_get, (const tarn_msg *m), (m))
STUB_FORWARD(int, tarn_send,
             (tarn_q q, tarn_addr dest, uint32_t opc, uint32_t flags, uint32_t timeout_ms,
              tarn_msg *msg, const tarn_msg *request, tarn_send_attrs *attrs),
             (q, dest, opc, flags, timeout_ms, msg, request, attrs))
STUB_FORWARD(int, tarn_errno_get, (tarn_q q), (q))
STUB_FORWARD(int, tarn_drop, (tarn_q q, tarn_msg *m), (q, m))
STUB_FORWARD(uint16_t, tarn_options_get, (tarn_q q, uint32_t opc), (q, opc))
STUB_FORWARD(uint32_t, tarn_sap_get, (tarn_q q), (q))
STUB_FORWARD(int, tarn_get_state, (tarn_q q, uint32_t *state), (q, state))
STUB_FORWARD(int, tarn_respond_reject,
             (tarn_q q, uint32_t flags, uint32_t reason, const tarn_msg *request, tarn_msg *scratch,
              uint32_t reserved),
             (q, flags, reason, request, scratch, reserved))
