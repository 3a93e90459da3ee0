// plait send's transfer: the input as messages, each after its manifest, and the
// listener's word on it: taken on, then stored or why not.
#ifndef PLAIT_CLI_SENDER_H
#define PLAIT_CLI_SENDER_H

#include <cstdint>
#include <string>
#include <vector>

#include <plait.h>

#include "answers.h"
#include "input.h"
#include "manifest.h"
#include "progress.h"

namespace cli {

struct send_options {
    tarn_addr dest{};
    tarn_addr from{};
    bool have_from = false;
    std::string file;
    std::string name;
    std::string nodes; // --nodes: the node table, or ""
    bool have_name = false;
    bool compress = false;
    uint32_t level = 0;   // compression level, 1 to 12; 0: the library's default
    uint32_t threads = 0; // compression threads; 0: as many as the CPUs we may run on
    bool sync = false;
    bool quiet = false;
    bool trace = false;
    uint32_t opcode = 0;
    uint64_t chunk = 0;
    uint64_t flush_ms = 0;   // input that waits for more goes after this long
    uint64_t timeout_ms = 0; // 0: the defaults
};

class sender {
  public:
    sender(const send_options &o, tarn_q q, input &in, const std::string &name);

    // Sends the whole input and waits for the listener's word; the exit code.
    int run();

  private:
    int message_send(bool last, send_watch &watch);
    int accepted_wait();
    int confirmed_wait();
    int verdict(const status &s);
    int interrupted(bool all_sent);
    int send_failed(uint32_t rc, bool data);
    // The line and exit code for a listener whose queue is gone.
    int gone();
    bool input_waiting();
    uint32_t tell(status_kind kind);
    void sent_line(const status &s) const;

    const send_options &o_;
    tarn_q q_;
    input &in_;
    std::string name_;
    progress_bar bar_;
    const uint32_t id_;
    answers answers_;
    manifest m_;
    std::vector<uint8_t> buf_;
    uint32_t whole_crc_ = 0;
    uint32_t sent_plain_ = 0;      // messages with bytes that went plain although --compress
    uint32_t sent_compressed_ = 0; // messages that went compressed
    uint64_t wire_bytes_ = 0;      // the messages' bytes as sent: compressed or plain
    bool announced_ = false;       // its first manifest went
    bool begun_ = false;           // the listener took the transfer on
    bool listener_gone_ = false;
    bool have_word_ = false; // the listener's word came while we waited for the input
    status word_;
    uint32_t alive_every_ms_ = 5000;
    double alive_at_ = 0; // when the listener last heard from us
    double t0_ = 0;
};

// The transfer's id: the same in every manifest and status of it.
uint32_t transfer_id_make();

} // namespace cli

#endif
