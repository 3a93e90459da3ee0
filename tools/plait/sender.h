// plait send's transfer: the input as messages, each after its manifest, and the
// listener's word on it: taken on, then stored or why not.
#ifndef PLAIT_CLI_SENDER_H
#define PLAIT_CLI_SENDER_H

#include <cstdint>
#include <string>
#include <vector>

#include <plait.h>

#include "answers.h"
#include "data_send.h"
#include "input.h"
#include "manifest.h"
#include "progress.h"

namespace cli {

// How long the listener has to take a transfer on, unless --timeout says otherwise.
constexpr uint32_t accept_wait_ms = 5000;
// How long the listener has to store a transfer once all of it is sent, at the least.
constexpr uint32_t confirm_wait_ms = 30000;
// How often the listener is asked whether it is there while we wait for its word.
constexpr int probe_every_ms = 1000;
// How long a last word to the listener may wait for room there.
constexpr uint32_t last_word_timeout_ms = 200;

struct send_options {
    tarn_addr dest{};
    tarn_addr from{};
    bool have_from = false;
    std::string file;
    std::vector<std::string> paths; // every FILE operand: more than one, or a directory, is a set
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
    enum class waited { word, stopped, gone, timed_out };
    waited word_wait(uint64_t wait_ms, status *out);
    int accepted_wait();
    // The next message into buf_: what a smaller chunk left over first, then the input.
    bool chunk_next(bool *last, const input::wait_fn &waiting);
    // Takes the listener's largest message as our chunk, with a line saying so.
    void chunk_lower(const status &s);
    // Begins the transfer anew, as another, with the refused first message in chunks that
    // fit; the exit code (exit_ok, or the refusal when no chunk fits).
    int smaller_restart(const status &s);
    uint32_t messages_hint() const;
    int confirmed_wait();
    int verdict(const status &s);
    int interrupted(bool all_sent);
    int send_failed(uint32_t rc, bool data);
    // The line and exit code for a listener whose queue is gone: what ("went away; ...").
    int gone(const char *what);
    bool input_waiting();
    uint32_t tell(status_kind kind);
    void sent_line(const status &s) const;

    const send_options &o_;
    tarn_q q_;
    input &in_;
    std::string name_;
    progress_bar bar_;
    uint32_t id_;
    answers answers_;
    manifest m_;
    uint64_t chunk_;
    std::vector<uint8_t> buf_;
    std::vector<uint8_t> carry_; // read, not yet sent: the rest of a message cut smaller
    bool carry_last_ = false;    // the input ended with carry_
    bool restarted_ = false;     // the transfer begins anew with what buf_ held
    uint32_t whole_crc_ = 0;
    send_tally tally_;
    bool announced_ = false; // its first manifest went
    bool begun_ = false;     // the listener took the transfer on
    bool listener_gone_ = false;
    bool have_word_ = false; // the listener's word came while we waited for the input
    status word_;
    uint32_t alive_every_ms_ = 5000;
    double alive_at_ = 0; // when the listener last heard from us
    double t0_ = 0;
};

// The transfer's id: the same in every manifest and status of it.
uint32_t transfer_id_make();

// Says that the listener's largest message (in s) is what we send instead of chunk.
void chunk_lowered_say(const tarn_addr &to, const status &s, uint64_t chunk);

} // namespace cli

#endif
