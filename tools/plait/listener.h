// plait listen's receiving loop: transfers checked against their manifests, each written
// to a file of its own and confirmed to its sender once stored; a transfer that fails,
// goes quiet or is given up fails alone, and the listener goes on.
#ifndef PLAIT_CLI_LISTENER_H
#define PLAIT_CLI_LISTENER_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <plait.h>

#include "manifest.h"
#include "message_bound.h"
#include "output.h"
#include "progress.h"
#include "rate.h"
#include "receive.h"
#include "status.h"

namespace cli {

// Entries of a send of several files flushed to the disk together at most, each holding
// a descriptor until then. Flushing a batch at once starts the write-back of all its files
// before waiting for any, so that their journal commits go together, and each directory
// is flushed once per batch. 2000 files of 0.1 to 4 KiB in 100 directories to ext4 on
// the development machine, under load, 8 threads: flushed one at a time, 2.2 to 3.6 s; in
// batches of 32, 0.4 to 0.9 s; of 128, 0.24 to 0.4 s (cp -r: 0.045 s).
constexpr size_t flush_batch = 128;
// Threads that flush a batch's files at once: each flush mostly waits for the disk. The
// same 2000 files: 1 thread 0.28 s, 4 threads 0.2 to 0.37 s, 8 threads 0.19 s.
constexpr size_t flush_threads = 8;

struct listen_options {
    tarn_addr addr{};
    std::string out = ".";
    std::string nodes; // --nodes: the node table, or ""
    bool names = false;
    uint64_t count = 0;
    int timeout_ms = -1;
    uint32_t idle_ms = 30000;
    uint32_t max_transfers = 0; // 0: as the descriptor limit allows
    bool quiet = false;
    bool trace = false;
};

// One transfer being received: its output and where its checks stand.
struct transfer {
    uint32_t number = 0;
    tarn_addr from{};
    uint32_t id = 0;
    std::string name;
    bool have_next = false; // a manifest waits for its data message
    manifest next;
    uint32_t messages = 0; // data messages written
    uint32_t frags = 0;    // data fragments gathered, of whole messages and of the next
    uint64_t bytes = 0;    // payload bytes written
    uint32_t crc = 0;
    double started = 0;
    double heard = 0;  // when its sender was last heard from
    double probed = 0; // when the sender was last asked whether it is there
    // An entry of a send of several files (manifest_meta): its flags, mode and time, and
    // with --names the directory it goes in (below --out) and its name there.
    uint16_t entry_flags = 0;
    uint32_t mode = 0;
    timespec mtime{};
    std::shared_ptr<const out_dir> place; // before out, which makes its file in it
    std::string leaf;
    output_file out;
};

// A whole, verified entry whose flush waits to be done with others of its send.
struct flush_wait {
    transfer t;
    std::string head;  // the first part of its line
    std::string place; // ", part N of M" of its last message
    std::string named; // " (NAME)"
};

// After a failed transfer: the rest of it from that source is passed over, until a
// manifest of another transfer comes from there.
struct passed_over {
    uint32_t id = 0;
    bool skip_data = false; // a manifest of it came, so its data message goes too
    uint32_t opcode = 0;
    double at = 0;
};

class listener {
  public:
    listener(const listen_options &o, tarn_q q, out_dir dir);

    // Receives until --count transfers are stored, the time-out or a stop; the exit code.
    int run();

  private:
    // transfer_checks.cpp: what arrives. Each takes a whole message (and drops it).
    // A message on the manifest's opcode: a manifest or a sender's status.
    void control_got(received &r);
    void manifest_got(const received &r, manifest &m);
    void status_got(const received &r, const status &s);
    void data_got(received &r);
    void unverified_got(received &r, const void *data);
    void transfer_begin(const received &r, manifest &m);
    void too_large(const received &r, const manifest &m, std::map<uint64_t, transfer>::iterator it);
    // The line for a transfer refused at its start, at most once a second; whether it printed.
    bool refusal_print(const received &r, const manifest &m, const std::string &why);
    void transfer_store(std::map<uint64_t, transfer>::iterator it, const std::string &head,
                        const std::string &place, const std::string &named);
    void corrupt(const tarn_addr &from, const std::string &why, uint32_t id = 0,
                 bool have_id = false);
    void not_stored(std::map<uint64_t, transfer>::iterator it, const std::string &why);
    // Says that t could not be stored, and tells its sender.
    void not_stored_tell(transfer &t, const std::string &why);
    // Names t (flushed first unless flushed says it was); false when it could not be
    // stored (said, after the line verified, and told).
    bool stored_name(transfer &t, bool flushed, const std::string &verified, std::string *where);
    // The line and word of a stored transfer.
    void stored_tell(transfer &t, const std::string &head, const std::string &place,
                     const std::string &named_as, const std::string &where);

    // tree_store.cpp: the entries of a send of several files.
    // Finds where entry t goes with --names, making its directories; false with *why.
    bool entry_place(transfer &t, const manifest &m, std::string *why);
    // Refuses a transfer that cannot be taken on as it is named.
    void entry_refuse(const received &r, const manifest &m, const std::string &why);
    // Makes directory entry t (with --names) with its mode and time; false when it could
    // not (said and told).
    bool directory_make(transfer &t, bool flushed, std::string *where);
    // Stores the entries that wait for their flush, with one flush for all of them.
    void flush_waiting();

    // listener.cpp: the loop, the senders' state, the lines.
    // Called for every fragment gathered: the sender is heard from, the bar moves.
    void fragment_seen(const tarn_addr &from, uint32_t opcode, uint64_t done, uint32_t total);
    void housekeep(gatherer &g);
    // The transport lost a peer: says so, and ends the transfers of the sources it names.
    void peer_lost(const tarn_addr &from, const tarn_peer_lost &lost, uint32_t released);
    // The library gave up a message: the transfer it belongs to fails, and its sender hears why.
    void loss_got(const plait_loss &loss);
    // The library refused a message whole: the transfer that announced it fails.
    void message_refused(const tarn_addr &from, uint32_t opcode, uint32_t rc);
    void discards_report();
    // Drops what a failed transfer wrote; what the line says of it ("no file written").
    std::string output_drop(transfer &t);
    void transfer_end(std::map<uint64_t, transfer>::iterator it, const std::string &why,
                      gatherer *g);
    // Sends the sender of transfer id a status (t: the figures to give, if any).
    void tell(const tarn_addr &to, uint32_t id, status_kind kind, const std::string &text,
              const transfer *t = nullptr);
    // Numbers t and begins its file; false with errno set.
    bool output_open(transfer &t);
    std::string arrived_text(const transfer &t, const gatherer *g) const;
    // " (NAME)" for a transfer with a name, else "".
    std::string named(const transfer &t) const;
    // Prints a line of the report, the bar erased first.
    void line(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    std::string figures(const received &r, uint32_t crc) const;
    // The bar's transfer ended (or another begins).
    void bar_end();
    // Passes over what else comes of transfer id from the source key.
    void passed_set(uint64_t key, uint32_t id, bool skip_data, uint32_t opcode);

    const listen_options &o_;
    const message_bound bound_ = message_bound_get();
    tarn_q q_;
    out_dir dir_;
    FILE *report_;
    progress_bar bar_;
    gatherer *g_ = nullptr;            // the gatherer of run(), while it runs
    uint64_t bar_source_ = UINT64_MAX; // the source whose transfer the bar shows
    std::map<uint64_t, transfer> transfers_;
    std::map<uint64_t, passed_over> passed_;
    std::vector<flush_wait> flush_waiting_;
    // The directory the last entry went in, below --out: the next is most often there too.
    std::shared_ptr<const out_dir> last_place_;
    std::string last_place_name_;
    double flush_since_ = 0; // when the oldest of flush_waiting_ came
    uint32_t numbers_ = 0;   // transfers begun
    uint64_t stored_ = 0;    // transfers verified and stored
    uint64_t messages_ = 0;  // data messages received
    bool arrived_ = false;   // anything at all came
    double heard_ = 0;       // when anything last came
    double housekept_ = 0;
    bool corrupt_seen_ = false;
    bool not_stored_seen_ = false;
    bool incomplete_seen_ = false;
    bool stdout_failed_ = false; // a failed transfer's bytes went to standard output
    uint32_t discarded_ = 0;     // the transport's count of messages it refused, as last seen
    uint64_t refused_unreported_ = 0;
    line_limit refusal_lines_;
    line_limit discard_lines_;
};

// Where data fragments and manifests from a queue are told apart from other queues'.
inline uint64_t source_key(const tarn_addr &a)
{
    return static_cast<uint64_t>(a.node) << 32 | a.sap;
}

// The file name of transfer number n without --names: "msg-000001.bin".
std::string numbered_name(uint32_t n);

// What a name from a peer is shown as: control bytes and the like become '?'.
std::string printable(const std::string &s);

// A file name made from a peer's name: its last component, only letters, digits and
// "._+-", no leading dot, no ".part" at the end, at most 100 bytes. Empty when nothing
// usable is left.
std::string safe_name(const std::string &name);

} // namespace cli

#endif
