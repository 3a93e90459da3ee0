// tarn message accessors and release. Every call resolves the record first, so a record
// that is not live reads as empty and cannot be released.
#pragma GCC visibility push(default)
#include "tarn.h"
#include "tarn_test.h"
#pragma GCC visibility pop

#include "internal.h"

#include <cerrno>

using namespace tarn;

namespace {

// The live slot of msg, or null (errno EINVAL).
const slot *live(const tarn_msg *msg)
{
    // Callers here need only the slot, so no owner or index is asked for; tarn_drop resolves the
    // record itself because it needs both.
    const slot *s = record_resolve(msg, nullptr);
    if (s == nullptr)
        errno = EINVAL;
    return s;
}

// True when the fault point of op fires; sets errno.
bool faulted(tarn_fault_op op, int *result = nullptr)
{
    fault::point &fp = fault_of(op);
    // A point that does not fire leaves errno and *result untouched, so callers read their result
    // only after a true return.
    if (!fault::hit(fp))
        return false;
    errno = fp.err;
    if (result != nullptr)
        *result = fp.result;
    return true;
}

// A field of a live record's metadata, 0 for a record that is not live; the fault point
// of op, when armed, answers in its place.
template <typename T, typename F>
T meta_get(const tarn_msg *msg, tarn_fault_op op, F msg_meta::*field)
{
    int r;
    // TARN_FAULT_OP_COUNT stands for "no fault point": the test on it comes first, so fault_of is
    // not called with it.
    if (op != TARN_FAULT_OP_COUNT && faulted(op, &r))
        return static_cast<T>(r);
    const slot *s = live(msg);
    // A stored 0 and a record that is not live both return 0. Only the latter sets errno, and
    // success does not clear it, so a caller telling them apart must zero errno first.
    return s == nullptr ? 0 : static_cast<T>(s->meta.*field);
}

} // namespace

extern "C" void *tarn_payload_get(const tarn_msg *msg) noexcept
{
    if (faulted(TARN_FAULT_PAYLOAD_GET))
        return nullptr;
    const slot *s = live(msg);
    // A live record with no payload also gives null, but leaves errno alone.
    if (s == nullptr || s->payload_len == 0)
        return nullptr;
    return s->payload;
}

extern "C" uint32_t tarn_payload_len_get(const tarn_msg *msg) noexcept
{
    int r;
    // The fault result is an int, so -1 comes back as 4294967295.
    if (faulted(TARN_FAULT_PAYLOAD_LEN_GET, &r))
        return static_cast<uint32_t>(r);
    const slot *s = live(msg);
    return s == nullptr ? 0 : s->payload_len;
}

extern "C" uint32_t tarn_msg_footprint_get(const tarn_msg *msg) noexcept
{
    const slot *s = live(msg);
    return s == nullptr ? 0 : slot_footprint(*s);
}

extern "C" int tarn_saddr_get(const tarn_msg *msg, tarn_addr *out) noexcept
{
    int r;
    if (faulted(TARN_FAULT_SADDR_GET, &r))
        return r;
    const slot *s = live(msg);
    // live() has set errno already for a dead record; setting it again covers a null out with a
    // live one. On failure *out is not written.
    if (s == nullptr || out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *out = s->meta.src;
    return 0;
}

extern "C" int tarn_daddr_get(const tarn_msg *msg, tarn_addr *out) noexcept
{
    int r;
    if (faulted(TARN_FAULT_DADDR_GET, &r))
        return r;
    const slot *s = live(msg);
    if (s == nullptr || out == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *out = s->meta.dst;
    return 0;
}

extern "C" uint8_t tarn_opc_version_get(const tarn_msg *msg) noexcept
{
    // A fault result keeps only its low 8 bits here: 258 comes back as 2.
    return meta_get<uint8_t>(msg, TARN_FAULT_OPC_VERSION_GET, &msg_meta::opc_ver);
}

extern "C" uint32_t tarn_opc_get(const tarn_msg *msg) noexcept
{
    return meta_get<uint32_t>(msg, TARN_FAULT_OPC_GET, &msg_meta::opc);
}

extern "C" uint32_t tarn_msg_type_get(const tarn_msg *msg) noexcept
{
    return meta_get<uint32_t>(msg, TARN_FAULT_MSG_TYPE_GET, &msg_meta::type);
}

extern "C" uint32_t tarn_sync_event_get(const tarn_msg *msg) noexcept
{
    return meta_get<uint32_t>(msg, TARN_FAULT_SYNC_EVENT_GET, &msg_meta::sync_event);
}

extern "C" uint32_t tarn_msg_id_get(const tarn_msg *msg) noexcept
{
    return meta_get<uint32_t>(msg, TARN_FAULT_MSG_ID_GET, &msg_meta::msg_id);
}

extern "C" uint32_t tarn_rr_token_get(const tarn_msg *msg) noexcept
{
    return meta_get<uint32_t>(msg, TARN_FAULT_RR_TOKEN_GET, &msg_meta::rr_token);
}

extern "C" int64_t tarn_timestamp_get(const tarn_msg *msg) noexcept
{
    // No fault point applies to this getter, so it reads the record directly.
    return meta_get<int64_t>(msg, TARN_FAULT_OP_COUNT, &msg_meta::timestamp_ns);
}

extern "C" int64_t tarn_ha_seqno_get(const tarn_msg *msg) noexcept
{
    return meta_get<int64_t>(msg, TARN_FAULT_OP_COUNT, &msg_meta::ha_seqno);
}

extern "C" uint32_t tarn_reject_reason_get(const tarn_msg *msg) noexcept
{
    return meta_get<uint32_t>(msg, TARN_FAULT_OP_COUNT, &msg_meta::reason);
}

extern "C" int tarn_drop(tarn_q handle, tarn_msg *msg) noexcept
{
    queue *q = queue_get(handle);
    // This comes before the null test, so q may be null here and a fault that fires decides the
    // result ahead of the not-open error.
    if (int r; queue_fault_hit(TARN_FAULT_DROP, q, &r))
        return r;
    if (q == nullptr)
        return not_open();
    queue *owner = nullptr;
    uint32_t index = 0;
    // A live record of another queue is refused too: index counts within its owner's slots, and
    // releasing it on q would hit an unrelated slot.
    if (record_resolve(msg, &owner, &index) == nullptr || owner != q)
        return fail(*q, EINVAL);
    slot_release(*q, index);
    return 0;
}
