// Byte order of the fragment header, and the marker that tells a plait message.
#include "wire/hdr.h"

#include "frame/msg_view.h"

namespace {

// Seven 4-byte words span bytes 0 to 27; is_last at 28 and card_state at 29 are single bytes with
// no order to convert.
constexpr int hdr_words = 7;

void hdr_words_convert(void *hdr, uint32_t (*conv)(uint32_t)) noexcept
{
    auto *bytes = static_cast<uint8_t *>(hdr);
    for (int i = 0; i < hdr_words; ++i) {
        uint32_t w;
        // Copied out and back with memcpy because hdr may not be aligned for a uint32_t.
        std::memcpy(&w, bytes + 4 * i, sizeof w);
        w = conv(w);
        std::memcpy(bytes + 4 * i, &w, sizeof w);
    }
}

// htonl may be a macro, so a real function is needed to pass as conv.
uint32_t to_net(uint32_t v)
{
    return htonl(v);
}
uint32_t to_host(uint32_t v)
{
    return ntohl(v);
}

} // namespace

void plait_hdr_hton(void *hdr) noexcept
{
    hdr_words_convert(hdr, to_net);
}

void plait_hdr_ntoh(void *hdr) noexcept
{
    hdr_words_convert(hdr, to_host);
}

namespace plait {

PLAIT_HDR hdr_decode(const void *wire) noexcept
{
    PLAIT_HDR h{};
    std::memcpy(&h, wire, PLAIT_HDR_FIXED_LEN);
    // Converts the copy, so the received bytes stay in network order and can be decoded again.
    plait_hdr_ntoh(&h);
    return h;
}

const uint8_t *hdr_payload_of(const msg_view &msg) noexcept
{
    const auto *payload = static_cast<const uint8_t *>(msg.payload());
    if (payload == nullptr || msg.payload_len() < PLAIT_HDR_FIXED_LEN)
        return nullptr;
    return payload;
}

const uint8_t *hdr_payload_of(const tarn_msg *msg) noexcept
{
    return hdr_payload_of(msg_view(msg));
}

} // namespace plait

extern "C" uint32_t plait_hdr_get(const tarn_msg *msg, PLAIT_HDR *out) noexcept
{
    if (out == nullptr)
        return PLAIT_ERR_NO_PAYLOAD;
    // Tested before the payload, so an unmarked message gets PLAIT_ERR_NOT_PLAIT even when its
    // payload is short; out is written only on PLAIT_OK.
    if (plait_is_plait(0, msg) != 1)
        return PLAIT_ERR_NOT_PLAIT;
    const uint8_t *payload = plait::hdr_payload_of(msg);
    if (payload == nullptr)
        return PLAIT_ERR_NO_PAYLOAD;
    *out = plait::hdr_decode(payload);
    return PLAIT_OK;
}

extern "C" int32_t plait_is_plait(tarn_q, const tarn_msg *msg) noexcept
{
    return plait::opc_ver_marked(tarn_opc_version_get(msg)) ? 1 : 0;
}

extern "C" uint32_t plait_opc_version_get(const tarn_msg *msg) noexcept
{
    // The cast cuts the complement to 8 bits; only the marker's bits are cleared.
    return tarn_opc_version_get(msg) & static_cast<uint8_t>(~PLAIT_OPC_VER_MARK);
}
