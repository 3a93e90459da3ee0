// What the fuzz targets share: a receiver and a sender on in-process queues, a reader of
// the input bytes, the checks every input ends with, and how a broken rule is reported.
//
// Each target is one entry function, int plait_fuzz_<name>(data, size), called by
// libFuzzer (fuzz_main.cpp) and by the corpus replay test (corpus_test.cpp). A broken
// rule goes to the failure handler: the fuzzer's aborts, the replay test's records a
// test failure.
#ifndef PLAIT_FUZZ_SUPPORT_H
#define PLAIT_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include <plait.h>
#include <tarn.h>

extern "C" int plait_fuzz_sequence(const uint8_t *data, size_t size);
extern "C" int plait_fuzz_payload(const uint8_t *data, size_t size);
extern "C" int plait_fuzz_roundtrip(const uint8_t *data, size_t size);

namespace fuzz {

using bytes = std::vector<uint8_t>;

// Receives the text of a broken rule.
using failure_fn = void (*)(const char *what);
// Replaces the handler (the default prints and aborts).
void failure_handler_set(failure_fn fn);
// Reports what when ok is false; returns ok.
bool expect(bool ok, const char *what);

// The queues every input uses, opened once per process in the domain "mem:fuzz".
struct world {
    tarn_q rx = 0;          // the receiver, on rx_addr
    tarn_q tx = 0;          // the library's sender, on tx_addr
    std::size_t blocks = 0; // library blocks allocated between inputs
};
inline constexpr tarn_addr rx_addr{0x01000000u, 100};
inline constexpr tarn_addr tx_addr{0x40u, 200};

// The world, with every fault point disarmed and the switchover state reset: each input
// starts from the same state.
world &begin();
// Drops every bucket left in the table, the messages of both queues' inboxes, and checks
// that nothing is held or allocated any more. Then a well-formed message of two
// fragments must reassemble byte-exactly and leave nothing behind.
void end(world &w);
// Releases whatever is waiting in q's inbox.
void inbox_drain(tarn_q q);

// Reads the input from the front; past its end every read gives 0.
class reader {
  public:
    reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    size_t left() const { return static_cast<size_t>(end_ - p_); }
    uint8_t u8() { return p_ == end_ ? 0 : *p_++; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    // n bytes (fewer when the input ends).
    bytes take(size_t n)
    {
        if (n > left())
            n = left();
        bytes out(p_, p_ + n);
        p_ += n;
        return out;
    }

  private:
    const uint8_t *p_;
    const uint8_t *end_;
};

// A fragment to inject: the header fields in host order, then the payload layout.
struct frag {
    uint32_t frag_size = 0;
    uint32_t frag_offset = 0;
    uint32_t total_len = 0;
    uint32_t total_frags = 1;
    uint32_t flags = 0;
    uint32_t relate_id = 0;
    uint32_t src_sap = 0;
    uint8_t is_last = 1;
    uint8_t card_state = 0;
    uint8_t reserved[2] = {0, 0};
    bytes ext = {0, 0, 0, 0}; // the extension TLV array
    bytes data;
    int64_t cut = -1; // >= 0: the payload is cut to this many bytes
};

// The payload of f as it travels: header in network order, TLV array, data.
bytes frag_payload(const frag &f);

// The transport's view of an injected message.
struct origin {
    tarn_addr src{0x40u, 200};
    uint32_t msg_id = 1;
    uint32_t rr_token = 0;
    uint32_t sync_event = 0;
    uint8_t opc_ver = PLAIT_OPC_VER_MARK;
    uint32_t opc = 7;
};

// Injects payload into the receiver from o and receives it into *m; false (reported)
// when the transport refuses.
bool deliver(world &w, const origin &o, const bytes &payload, tarn_msg *m);

// Disarms every fault point of the library, the transport and the table.
void faults_clear();

// Gathers m on the receiver and checks the ownership rule: after a result other than
// PLAIT_OK and PLAIT_ERR_INCOMPLETE the message is still the caller's, and is released
// here. The result of plait_gather.
uint32_t gather_checked(world &w, tarn_msg *m, uint32_t *user = nullptr);

// Reads every byte of the completed message's payload (so that a buffer overrun shows)
// and checks that the accessors agree with each other.
void access_checked(world &w, tarn_msg *m);

// Bytes of a pattern seeded by seed.
bytes pattern(uint32_t len, uint32_t seed);
// len bytes of run repeated (zeros when run is empty).
bytes repeat(const bytes &run, uint32_t len);

} // namespace fuzz

#endif
