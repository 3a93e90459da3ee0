// The manifest: a small message that `plait send` sends before each data message so that
// `plait listen` can check what arrives. A payload alone cannot be verified; the manifest
// gives its length and crc32, its place in a transfer of several messages, and the name
// of what is sent.
#ifndef PLAIT_CLI_MANIFEST_H
#define PLAIT_CLI_MANIFEST_H

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// The opcode of manifest messages ("PL" and 1); data messages use any other.
constexpr uint32_t manifest_opcode = 0x504C0001u;

// Encoded size of a manifest without its name; the name takes at most name_max bytes. A
// manifest with manifest_meta is longer by its mode and time, and its name (a relative
// path) may take up to path_max bytes.
constexpr uint32_t manifest_fixed_len = 56;
constexpr uint32_t manifest_meta_len = 72;
constexpr uint32_t manifest_name_max = 255;
constexpr uint32_t manifest_path_max = 4095;

// Bits of manifest::flags.
constexpr uint16_t manifest_last = 0x1;       // the transfer's last message
constexpr uint16_t manifest_compressed = 0x2; // the data message is sent compressed
// One entry of a send of several files: the name is a relative path, mode and mtime are
// the file's (a manifest without it reads as one of a single file).
constexpr uint16_t manifest_meta = 0x4;
constexpr uint16_t manifest_directory = 0x8; // the entry is a directory: one empty message
constexpr uint16_t manifest_more = 0x10;     // more entries of the same send follow
// The listener took an entry of the same send on already: it need not say it takes this one.
constexpr uint16_t manifest_taken = 0x20;

struct manifest {
    uint16_t flags = 0;
    uint32_t transfer_id = 0; // the same for every message of a transfer
    uint32_t seq = 0;         // the message's place in the transfer, from 0
    uint32_t total = 0;       // messages in the transfer; 0 while the sender cannot tell
    uint32_t opcode = 0;      // the data message's opcode
    uint32_t length = 0;      // the data message's payload bytes
    uint32_t crc = 0;         // their crc32
    uint64_t offset = 0;      // bytes of the transfer before this message
    uint64_t expected = 0;    // bytes of the whole transfer; 0 while the sender cannot tell
    uint32_t whole_crc = 0;   // last message: crc32 of the whole transfer, else 0
    uint32_t mode = 0;        // with manifest_meta: the permission bits
    int64_t mtime_sec = 0;    // with manifest_meta: the modification time
    uint32_t mtime_nsec = 0;
    std::string name; // what is sent (a file's base name, or with manifest_meta its path)
};

// The wire form: big-endian fields, then the name. A longer name is cut. Version 1 without
// manifest_meta, so that a listener of before sets reads a single file's manifest; 2 with.
std::vector<uint8_t> manifest_encode(const manifest &m);

// Reads a wire form; false when the bytes are not a manifest of a version we read.
bool manifest_decode(const void *data, uint32_t len, manifest *out);

} // namespace cli

#endif
