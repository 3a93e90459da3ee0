// The manifest's wire form:
//   0  "PLMF"            4  version (1), 16 bits   6  flags, 16 bits
//   8  transfer id      12  sequence number       16  total messages
//  20  data opcode      24  length                28  crc32
//  32  offset, 64 bits  40  expected size, 64 bits
//  48  whole crc32      52  name length, 16 bits  54  reserved, 16 bits
//  56  name bytes
// Version 2 (flags has manifest_meta) inserts before the name:
//  56  mode             60  mtime nanoseconds     64  mtime seconds, 64 bits
//  72  name bytes
#include "manifest.h"

#include <cstring>
#include <utility>

#include "wire_bytes.h"

namespace cli {

namespace {

constexpr uint8_t magic[4] = {'P', 'L', 'M', 'F'};
constexpr uint16_t version = 1;
constexpr uint16_t version_meta = 2;

} // namespace

std::vector<uint8_t> manifest_encode(const manifest &m)
{
    const bool meta = (m.flags & manifest_meta) != 0;
    const size_t name_max = meta ? manifest_path_max : manifest_name_max;
    const size_t fixed = meta ? manifest_meta_len : manifest_fixed_len;
    size_t name_len = m.name.size() < name_max ? m.name.size() : name_max;
    std::vector<uint8_t> out(fixed + name_len);
    uint8_t *p = out.data();
    std::memcpy(p, magic, 4);
    put16(p + 4, meta ? version_meta : version);
    put16(p + 6, m.flags);
    put32(p + 8, m.transfer_id);
    put32(p + 12, m.seq);
    put32(p + 16, m.total);
    put32(p + 20, m.opcode);
    put32(p + 24, m.length);
    put32(p + 28, m.crc);
    put64(p + 32, m.offset);
    put64(p + 40, m.expected);
    put32(p + 48, m.whole_crc);
    put16(p + 52, static_cast<uint16_t>(name_len));
    put16(p + 54, 0);
    if (meta) {
        put32(p + 56, m.mode);
        put32(p + 60, m.mtime_nsec);
        put64(p + 64, static_cast<uint64_t>(m.mtime_sec));
    }
    std::memcpy(p + fixed, m.name.data(), name_len);
    return out;
}

bool manifest_decode(const void *data, uint32_t len, manifest *out)
{
    if (data == nullptr || len < manifest_fixed_len)
        return false;
    const auto *p = static_cast<const uint8_t *>(data);
    if (std::memcmp(p, magic, 4) != 0)
        return false;
    const uint16_t v = get16(p + 4);
    const uint16_t flags = get16(p + 6);
    // Version 2 is exactly the manifest with manifest_meta.
    const bool meta = v == version_meta;
    if ((v != version && !meta) || meta != ((flags & manifest_meta) != 0))
        return false;
    const uint32_t fixed = meta ? manifest_meta_len : manifest_fixed_len;
    const uint16_t name_len = get16(p + 52);
    if (len < fixed || name_len > (meta ? manifest_path_max : manifest_name_max) ||
        len - fixed != name_len)
        return false;
    manifest m;
    m.flags = flags;
    m.transfer_id = get32(p + 8);
    m.seq = get32(p + 12);
    m.total = get32(p + 16);
    m.opcode = get32(p + 20);
    m.length = get32(p + 24);
    m.crc = get32(p + 28);
    m.offset = get64(p + 32);
    m.expected = get64(p + 40);
    m.whole_crc = get32(p + 48);
    if (meta) {
        m.mode = get32(p + 56);
        m.mtime_nsec = get32(p + 60);
        m.mtime_sec = static_cast<int64_t>(get64(p + 64));
    }
    m.name.assign(reinterpret_cast<const char *>(p + fixed), name_len);
    *out = std::move(m);
    return true;
}

} // namespace cli
