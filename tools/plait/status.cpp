// The status's wire form:
//   0  "PLST"            4  version (1), 16 bits   6  kind, 16 bits
//   8  transfer id      12  messages              16  fragments
//  20  idle ms          24  bytes, 64 bits        32  crc32
//  36  text length, 16 bits                       38  reserved, 16 bits
//  40  largest message the listener takes (0 from a listener that does not say)
//  44  reserved                                   48  text bytes
#include "status.h"

#include <cstring>
#include <utility>

#include "manifest.h"
#include "wire_bytes.h"

namespace cli {

namespace {

// Tells a status from a manifest, as both travel on the same opcode.
constexpr uint8_t magic[4] = {'P', 'L', 'S', 'T'};
constexpr uint16_t version = 1;

// Relies on the kinds being numbered without gaps from accepted to alive: 0 and 10 are refused. A
// kind added after alive needs the upper bound moved.
bool kind_known(uint16_t k)
{
    return k >= static_cast<uint16_t>(status_kind::accepted) &&
           k <= static_cast<uint16_t>(status_kind::alive);
}

} // namespace

std::vector<uint8_t> status_encode(const status &s)
{
    // Cut by bytes, so a text of 300 is sent as its first 255 and a multibyte character may be
    // split at the end.
    size_t text_len = s.text.size() < status_text_max ? s.text.size() : status_text_max;
    // Filled with zeros, which is what the reserved fields at 38 and 44 go out as.
    std::vector<uint8_t> out(status_fixed_len + text_len, 0);
    uint8_t *p = out.data();
    std::memcpy(p, magic, 4);
    put16(p + 4, version);
    put16(p + 6, static_cast<uint16_t>(s.kind));
    put32(p + 8, s.transfer_id);
    put32(p + 12, s.messages);
    put32(p + 16, s.fragments);
    put32(p + 20, s.idle_ms);
    put64(p + 24, s.bytes);
    put32(p + 32, s.crc);
    put32(p + 40, s.largest);
    put16(p + 36, static_cast<uint16_t>(text_len));
    std::memcpy(p + status_fixed_len, s.text.data(), text_len);
    return out;
}

uint32_t status_send(tarn_q q, tarn_addr to, const status &s)
{
    std::vector<uint8_t> wire = status_encode(s);
    // Points into wire, which has to outlive the send call.
    plait_iovec piece{wire.data(), static_cast<uint32_t>(wire.size())};
    return plait_send(q, to, manifest_opcode, &piece, 1, nullptr, nullptr);
}

status status_of(status_kind kind, uint32_t transfer_id)
{
    status s;
    s.kind = kind;
    s.transfer_id = transfer_id;
    return s;
}

bool is_status(const void *data, uint32_t len)
{
    // Looks at neither version nor kind: a status that status_decode refuses is still known as
    // one, and control_got drops it instead of reporting an unreadable manifest.
    return data != nullptr && len >= 4 && std::memcmp(data, magic, 4) == 0;
}

bool status_decode(const void *data, uint32_t len, status *out)
{
    // Has to come before any field is read, and keeps the subtraction of the fixed length below
    // from wrapping.
    if (!is_status(data, len) || len < status_fixed_len)
        return false;
    const auto *p = static_cast<const uint8_t *>(data);
    const uint16_t text_len = get16(p + 36);
    // The length must match exactly, with nothing cut off or trailing: a text of 5 bytes needs a
    // message of 53.
    if (get16(p + 4) != version || !kind_known(get16(p + 6)) || text_len > status_text_max ||
        len - status_fixed_len != text_len)
        return false;
    // Filled apart and moved at the end, so a refused message leaves *out untouched.
    status s;
    s.kind = static_cast<status_kind>(get16(p + 6));
    s.transfer_id = get32(p + 8);
    s.messages = get32(p + 12);
    s.fragments = get32(p + 16);
    s.idle_ms = get32(p + 20);
    s.bytes = get64(p + 24);
    s.crc = get32(p + 32);
    s.largest = get32(p + 40);
    s.text.assign(reinterpret_cast<const char *>(p + status_fixed_len), text_len);
    *out = std::move(s);
    return true;
}

} // namespace cli
