// plait send of several files and directories: one queue and one session for all. Each
// entry is a transfer of its own, sent straight after the one before without waiting for
// the listener's word on it (only the first waits to be taken on, as a single file's
// does); the words are collected as they come, a line per file, and a summary at the end.
#ifndef PLAIT_CLI_SET_SEND_H
#define PLAIT_CLI_SET_SEND_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <plait.h>

#include "answers.h"
#include "cli.h"
#include "data_send.h"
#include "manifest.h"
#include "progress.h"
#include "sender.h"
#include "tree.h"

namespace cli {

class set_sender {
  public:
    // entries: what to send; unread: operands or files that could not be read already.
    set_sender(const send_options &o, tarn_q q, std::vector<tree_entry> entries, uint32_t skipped,
               uint32_t unread);

    // Sends every entry and waits for the listener's word on each; the exit code: 0 when
    // all are stored, else that of the first entry that failed.
    int run();

  private:
    // What is known of an entry sent and not yet confirmed.
    struct sent_entry {
        size_t index;
        uint64_t bytes;
        uint32_t crc;
    };

    // Sends entry i (again, as another transfer, when its first message was more than the
    // listener takes); exit_ok unless the whole send ends.
    int entry_send(size_t i);
    int entry_attempt(size_t i);
    int message_send(manifest &m, const std::vector<uint8_t> &buf, bool last);
    // Waits for the listener to take the first entry on; exit_ok when it did or said no.
    int taken_wait(const manifest &m);
    // A word with the listener's largest message lowers our chunk to it.
    void bound_got(const status &s);
    // Waits until at most most entries await the listener's word; exit_ok or why not.
    int words_wait(size_t most);
    void word_got(const status &s);
    // The listener's word on an entry that was not stored; remembers the first code.
    void entry_failed(size_t i, const status &s);
    int send_failed(uint32_t rc);
    int interrupted();
    void summary_line() const;

    const send_options &o_;
    tarn_q q_;
    std::vector<tree_entry> entries_;
    progress_bar bar_;
    const uint32_t base_id_;
    answers answers_;
    std::map<uint32_t, sent_entry> waiting_; // by transfer id
    std::vector<uint8_t> buf_;
    uint64_t chunk_;            // --chunk, or the listener's largest message when smaller
    uint64_t largest_file_ = 0; // bytes of the largest file, as walked
    bool taken_on_ = false;     // the listener took an entry of ours on
    bool failed_now_ = false;   // the entry being sent failed at the listener
    bool too_large_ = false;    // its first message was more than the listener takes
    uint32_t next_id_;          // the transfer id of the next entry sent
    uint32_t current_ = 0;      // the transfer id of the entry being sent
    size_t current_index_ = 0;  // and its index in entries_
    int first_code_ = exit_ok;
    uint32_t skipped_;
    uint32_t failed_;
    uint32_t stored_files_ = 0;
    uint32_t stored_dirs_ = 0;
    uint32_t files_ = 0;
    uint32_t dirs_ = 0;
    send_tally tally_;   // the data messages sent
    uint64_t total_ = 0; // bytes of all files, as walked
    uint32_t alive_every_ms_ = 5000;
    double t0_ = 0;
};

} // namespace cli

#endif
