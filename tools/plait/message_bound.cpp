// The largest message plait listen takes whole.
#include "message_bound.h"

#include <plait.h>

#include "cli.h"

namespace cli {

namespace {

// What one full fragment holds at the most while its message is incomplete, beyond its
// data in the reassembly buffer: the transport's buffer it pins (a slab buffer of about
// 132 KiB on 64-bit builds and 146 KiB on 32-bit ones, a 128 KiB shared-memory slot, or
// a message from another host of about 117 KiB) with the transport's record of it, and the
// library's records of the fragment (about 50 bytes). The library counts each fragment so
// when a message's first fragment arrives; a chunk of the size derived here is stored by a
// default listener (tests/tools).
constexpr uint64_t fragment_held_max = 150 << 10;

constexpr uint64_t mib = 1 << 20;

} // namespace

message_bound message_bound_get()
{
    plait_limits l{};
    plait_limits_get(&l);
    message_bound b;
    // The byte limit a single message meets first: its source's share, or all of it.
    uint64_t held = l.max_source_bytes;
    b.variable = "PLAIT_MAX_SOURCE_BYTES";
    if (l.max_incomplete_bytes != 0 && (held == 0 || l.max_incomplete_bytes < held)) {
        held = l.max_incomplete_bytes;
        b.variable = "PLAIT_MAX_INCOMPLETE_BYTES";
    }
    b.limit = held;
    uint64_t bytes = UINT32_MAX;
    if (held != 0) {
        // Whole fragments, and what is left for a last one that is not full.
        const uint64_t whole = held / (PLAIT_MAX_FRAG_DATA + fragment_held_max);
        const uint64_t left = held - whole * (PLAIT_MAX_FRAG_DATA + fragment_held_max);
        bytes =
            whole * PLAIT_MAX_FRAG_DATA + (left > fragment_held_max ? left - fragment_held_max : 0);
    }
    if (l.max_message_len != 0 && l.max_message_len < bytes) {
        bytes = l.max_message_len;
        b.variable = "PLAIT_MAX_MESSAGE_LEN";
        b.limit = l.max_message_len;
    } else if (bytes > mib) {
        bytes -= bytes % mib; // a size people can type
    }
    b.bytes = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
    return b;
}

std::string message_bound_text(const message_bound &b)
{
    std::string text = b.bytes == 0
                           ? std::string("no messages at all")
                           : "messages of up to " + bytes_text(static_cast<double>(b.bytes));
    if (b.limit != 0)
        text += std::string(", for its ") + b.variable + " of " +
                bytes_text(static_cast<double>(b.limit)) + " (raise that for larger)";
    return text;
}

} // namespace cli
