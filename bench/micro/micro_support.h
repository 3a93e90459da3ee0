// The in-process transport of the microbenchmarks: a sending and a receiving queue of this
// process, crafted fragments, and batches of received messages prepared ahead of the
// timed loops.
#ifndef PLAIT_BENCH_MICRO_SUPPORT_H
#define PLAIT_BENCH_MICRO_SUPPORT_H

#include <cstdint>
#include <vector>

#include <plait.h>

namespace micro {

// The two queues, opened on first use in a transport domain of this process.
struct queues {
    tarn_q tx = 0;
    tarn_q rx = 0;
    tarn_addr rx_addr{0x01000000u, 100};
    tarn_addr tx_addr{0x02000000u, 200};
};
queues &q();

// A fragment's header fields, host order; sent with the plait marker.
struct frag {
    uint32_t frag_size = 0;
    uint32_t frag_offset = 0;
    uint32_t total_len = 0;
    uint32_t total_frags = 1;
    uint32_t relate_id = 0;
    uint8_t is_last = 1;
    uint32_t sync_event = 0;
};

// Sends f with frag_size bytes of data from tx to rx; aborts on failure.
void frag_send(const frag &f, const uint8_t *data);
// The next message waiting on rx (sent earlier by this process); aborts when none.
tarn_msg recv_one();
// Sends len bytes with plait_send and receives its fragments into out.
void message_send(const uint8_t *data, uint32_t len, std::vector<tarn_msg> &out);

// Bytes to send: random, at least len.
const std::vector<uint8_t> &random_bytes(std::size_t len);
// Log-like text, at least len.
const std::vector<uint8_t> &text_bytes(std::size_t len);

// Aborts with the message when cond is false: a benchmark that measures a broken path
// must not print a number.
void require(bool cond, const char *what);

} // namespace micro

#endif
