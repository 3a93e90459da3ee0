// The four send entry points: thin wrappers that fill a send_request for the fragmenting
// sender.
#include "send/sender.h"

namespace {

// Shared by the response and notify sends, which take no destination from their caller.
constexpr tarn_addr reply_dest{PLAIT_REPLY_NODE, 0};

} // namespace

// With a null msg the sender uses a record of its own and drops it after each fragment; a caller's
// record is left holding the last one. A given attrs has its scatter list fields overwritten.
extern "C" uint32_t plait_send(tarn_q q, tarn_addr dest, uint32_t opc, plait_iovec *pieces,
                               uint32_t count, tarn_msg *msg, tarn_send_attrs *attrs) noexcept
{
    return plait_send_common({q, dest, opc, pieces, count, msg, nullptr, attrs, false});
}

extern "C" uint32_t plait_send_response(tarn_q q, plait_iovec *pieces, uint32_t count,
                                        tarn_msg *msg, tarn_msg *request,
                                        tarn_send_attrs *attrs) noexcept
{
    // Filled by position: swapping msg and request, both tarn_msg pointers, would still compile.
    return plait_send_common({q, reply_dest, 0, pieces, count, msg, request, attrs, false});
}

extern "C" uint32_t plait_send_notify(tarn_q q, uint32_t opc, plait_iovec *pieces, uint32_t count,
                                      tarn_msg *msg) noexcept
{
    // Null attrs select the sender's defaults.
    return plait_send_common({q, reply_dest, opc, pieces, count, msg, nullptr, nullptr, false});
}

extern "C" uint32_t plait_send_compressed(tarn_q q, tarn_addr dest, uint32_t opc,
                                          plait_iovec *pieces, uint32_t count, tarn_msg *msg,
                                          tarn_send_attrs *attrs) noexcept
{
    // Compression comes before slicing, so fragments are counted on the compressed unit.
    return plait_send_common({q, dest, opc, pieces, count, msg, nullptr, attrs, true});
}
