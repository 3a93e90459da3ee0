// The status: a small message on the manifest's opcode that the listener sends a sender
// to say what became of its transfer (taken, stored, or why not), and that a sender sends
// the listener to say it is still there or gave up.
#ifndef PLAIT_CLI_STATUS_H
#define PLAIT_CLI_STATUS_H

#include <cstdint>
#include <string>
#include <vector>

#include <plait.h>

namespace cli {

// Encoded size of a status without its text; the text takes at most status_text_max bytes.
constexpr uint32_t status_fixed_len = 48;
constexpr uint32_t status_text_max = 255;

enum class status_kind : uint16_t {
    // listener to sender
    accepted = 1,   // the transfer is taken on; the data may follow
    stored = 2,     // written, flushed to the disk and named: text is where
    corrupt = 3,    // it did not match its manifests: text says how
    not_stored = 4, // it could not be written: text says why
    refused = 5,    // it was not taken on: text says why
    timed_out = 6,  // the listener gave it up: nothing came for a while
    probe = 7,      // the listener asks whether the sender is still there; no answer
    // sender to listener
    aborted = 8, // the sender stopped: drop what came
    alive = 9,   // the sender is still there (waiting for its input)
};

struct status {
    status_kind kind = status_kind::probe;
    uint32_t transfer_id = 0;
    uint32_t messages = 0;  // data messages the listener took
    uint32_t fragments = 0; // data fragments the listener took
    uint32_t idle_ms = 0;   // accepted: how long the listener waits for a quiet sender
    uint64_t bytes = 0;     // payload bytes the listener took
    uint32_t crc = 0;       // stored: crc32 of what was stored
    uint32_t largest = 0;   // from the listener: the largest message it takes; 0: not said
    std::string text;       // where it went, or why not; at most status_text_max bytes
};

// The wire form: "PLST", big-endian fields, then the text. A longer text is cut.
std::vector<uint8_t> status_encode(const status &s);

// Reads a wire form; false when the bytes are not a status of a version we read.
bool status_decode(const void *data, uint32_t len, status *out);

// Whether a message on the manifest's opcode is a status rather than a manifest.
bool is_status(const void *data, uint32_t len);

// Sends s to the queue at to, on the manifest's opcode; the library's result.
uint32_t status_send(tarn_q q, tarn_addr to, const status &s);
// A status of kind about transfer id, with nothing else said.
status status_of(status_kind kind, uint32_t transfer_id);

} // namespace cli

#endif
