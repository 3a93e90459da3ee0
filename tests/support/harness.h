// What the library's tests share: the trace lines the library emits, its history ring,
// queues on the real transport, and a builder of crafted fragments.
#ifndef PLAIT_TEST_HARNESS_H
#define PLAIT_TEST_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include <chron.h>
#include <plait.h>
#include <tarn.h>

namespace harness {

// Whether a process's resident size tells what it holds: AddressSanitizer keeps freed
// blocks in a quarantine of its own and maps shadow memory, so that there a memory bound
// is checked by the library's counts alone.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool rss_tells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool rss_tells = false;
#else
constexpr bool rss_tells = true;
#endif
#else
constexpr bool rss_tells = true;
#endif

struct line {
    int level;
    std::string text;
};

// Registers the capturing callback (once per process) and forgets what was captured.
void trace_reset();
// The lines captured since the last reset.
const std::vector<line> &traced();
// The captured lines whose text starts with prefix.
std::vector<line> traced_starting(const std::string &prefix);
// True when a line with exactly this level and text was captured.
bool traced_has(int level, const std::string &text);

// Text records of the library's history ring of this process, oldest first.
std::vector<std::string> history_texts();
// Transport-event records of that ring.
std::vector<chron_record> history_events();

// A queue on the real transport, closed when the owner goes.
class queue {
  public:
    explicit queue(tarn_addr addr);
    ~queue();
    queue(const queue &) = delete;
    queue &operator=(const queue &) = delete;
    tarn_q q() const { return q_; }
    tarn_addr addr() const { return addr_; }
    // The next message, waiting at most timeout_ms; fails the test when none comes.
    tarn_msg recv(int timeout_ms = 5000) const;
    // True when no message is waiting.
    bool idle() const;

  private:
    tarn_q q_ = -1;
    tarn_addr addr_;
};

// A fragment to craft: header fields in host order, extension TLV bytes, data.
struct frag {
    uint32_t frag_offset = 0;
    uint32_t total_len = 0;
    uint32_t total_frags = 1;
    uint32_t flags = 0;
    uint32_t relate_id = 0;
    uint32_t src_sap = 0; // 0: the sending queue's SAP
    uint8_t is_last = 1;
    uint8_t card_state = 0;
    std::vector<uint8_t> data;
    std::vector<uint8_t> ext = {0, 0, 0, 0}; // an empty TLV array
    int64_t frag_size = -1;                  // -1: data.size()
    uint8_t opc_ver = PLAIT_OPC_VER_MARK;
    uint32_t opc = 7;
    uint32_t sync_event = 0;
    int64_t payload_cut = -1; // >= 0: send only this many payload bytes
};

// The payload bytes of f: header in network order, TLV array, data.
std::vector<uint8_t> frag_bytes(const frag &f, uint32_t default_sap);

// Sends f from queue q (whose SAP stands in for a zero src_sap) to `to`, releasing the
// send record; tarn_send's result. *msg_id, when given, gets the message id it reports.
int frag_post(tarn_q q, tarn_addr to, const frag &f, uint32_t *msg_id = nullptr);

// Sends f from `from` to `to` and returns the message as `to` received it. *msg_id, when
// given, gets the message id the sender's record reports (the relate id of a first
// fragment without rr token).
tarn_msg frag_send(const queue &from, const queue &to, const frag &f, uint32_t *msg_id = nullptr);

// A message of len bytes (pattern by seed) cut into fragments of at most chunk bytes.
std::vector<frag> message_frags(uint32_t len, uint32_t chunk, uint32_t seed);
// The pattern that message_frags fills with.
std::vector<uint8_t> pattern(uint32_t len, uint32_t seed);

} // namespace harness

#endif
