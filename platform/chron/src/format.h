// The ring file layout, shared by the writer and the reader. Host byte order; every field
// has a fixed width and sits at its natural alignment, so 32- and 64-bit builds agree.
#ifndef CHRON_FORMAT_H
#define CHRON_FORMAT_H

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <chron.h>

namespace chron {

// "CHRONRNG" read as a little-endian word; the writer stores it last, so a file whose
// header is still being filled in is not taken for a ring.
inline constexpr uint64_t ring_magic = 0x474e524e4f524843ull;
inline constexpr uint32_t format_version = 1;
inline constexpr uint32_t header_size = 256;
inline constexpr uint32_t comm_len = 16;

struct ring_header {
    uint64_t magic;      // ring_magic once the header is complete
    uint32_t version;    // format_version
    uint32_t hdr_size;   // header_size: the record area starts here
    uint32_t ring_size;  // bytes of the record area, a multiple of 8
    uint32_t uuid;       // service id
    int32_t pid;         // writer process
    uint32_t reserved0;  //
    uint64_t proc_start; // writer's start time in clock ticks after boot (/proc stat)
    int64_t start_ns;    // CLOCK_REALTIME when the ring was created
    char comm[comm_len]; // writer's name, NUL-terminated
    uint8_t reserved1[64];
    // Updated by the writer while recording, read by readers with acquire loads.
    alignas(8) uint64_t head;     // byte position after the newest record (monotonic)
    alignas(8) uint64_t tail;     // byte position of the oldest record (monotonic)
    alignas(8) uint64_t next_seq; // sequence number the next record gets
    alignas(8) uint64_t dropped;  // records dropped because the ring was busy
    uint8_t reserved2[96];
};
static_assert(sizeof(ring_header) == header_size);
static_assert(offsetof(ring_header, comm) == 48);
static_assert(offsetof(ring_header, head) == 128);
static_assert(offsetof(ring_header, dropped) == 152);

inline constexpr uint16_t kind_pad = 0xFFFF;

// A position p in the area is at byte offset p % ring_size. A record starts on an 8-byte
// boundary and never crosses the end of the area; the space from a record's start to the
// end, when the next record does not fit there, holds a pad marker: only len and kind.
struct record_header {
    uint32_t len;       // bytes of the whole record, a multiple of 8
    uint16_t kind;      // CHRON_KIND_* or kind_pad
    uint16_t rec_flags; // CHRON_REC_*
    uint64_t seq;
    int64_t time_ns;
    uint32_t event;
    uint32_t inst;
    uint32_t flags;
    uint32_t payload_len; // bytes after the header that belong to the payload
};
static_assert(sizeof(record_header) == 40);
static_assert(offsetof(record_header, seq) == 8);
inline constexpr uint32_t pad_len_min = 8;

// Payload of a CHRON_KIND_TARN record.
struct tarn_payload {
    int64_t timestamp;
    int64_t ha_seqno;
    uint32_t opc;
    uint32_t msg_type;
    uint32_t msg_id;
    uint32_t rr_token;
    uint32_t sync_event;
    uint32_t local_id;
    uint32_t snode;
    uint32_t ssap;
    uint32_t dnode;
    uint32_t dsap;
    uint32_t status;
    uint8_t opc_ver;
    uint8_t addr_valid;
    uint16_t reserved;
};
static_assert(sizeof(tarn_payload) == 64);

constexpr uint32_t align8(uint32_t n)
{
    return (n + 7u) & ~7u;
}

inline constexpr uint32_t record_max = sizeof(record_header) + CHRON_TEXT_MAX;
static_assert(record_max % 8 == 0);
static_assert(CHRON_SIZE_MIN == header_size + record_max);
static_assert(sizeof(record_header) + sizeof(tarn_payload) <= record_max);

// The record area of a file of size bytes, or 0 when size is out of range.
constexpr uint32_t ring_size_for(uint32_t size)
{
    if (size < CHRON_SIZE_MIN || size > CHRON_SIZE_MAX)
        return 0;
    return (size - header_size) & ~7u;
}

// Loads only read the word (a plain move, or fild/fistp on i386), so they are safe on
// a read-only mapping; the const_cast is for atomic_ref's signature.
inline uint64_t load_acquire(const uint64_t &word)
{
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(word)).load(std::memory_order_acquire);
}

inline uint64_t load_relaxed(const uint64_t &word)
{
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(word)).load(std::memory_order_relaxed);
}

inline void store_release(uint64_t &word, uint64_t value)
{
    std::atomic_ref<uint64_t>(word).store(value, std::memory_order_release);
}

inline void store_relaxed(uint64_t &word, uint64_t value)
{
    std::atomic_ref<uint64_t>(word).store(value, std::memory_order_relaxed);
}

// header_check checks the header of a ring file of file_len bytes, mapped or read; 0 or a
// negative errno. Readers and pruning take a file as a ring by the same rules.
inline int header_check(const ring_header &h, size_t file_len)
{
    if (load_acquire(h.magic) != ring_magic)
        return -EBADMSG;
    if (h.version != format_version)
        return -EPROTONOSUPPORT;
    if (h.hdr_size != header_size)
        return -EBADMSG;
    const size_t area = file_len - header_size;
    if (h.ring_size % 8 != 0 || h.ring_size < record_max || h.ring_size > area ||
        area - h.ring_size >= 8)
        return -EBADMSG;
    if (std::memchr(h.comm, '\0', sizeof h.comm) == nullptr)
        return -EBADMSG;
    return 0;
}

} // namespace chron

#endif
