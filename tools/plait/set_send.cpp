// plait send of several files and directories.
#include "set_send.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <zlib.h>

#include "crc.h"
#include "data_send.h"
#include "input.h"
#include "listener.h"

namespace cli {

namespace {

// Entries sent and not yet confirmed, at most: more than the listener flushes at once
// (flush_batch), and few enough that its words (one per entry) find room in our queue
// while we send.
constexpr size_t words_window = 256;

// "1 entry", "2 entries".
std::string counted(uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The exit code of a listener's word that an entry is not stored.
int word_code(status_kind k)
{
    // Kinds that are not listed here fall to the general failure code, so an unexpected word still
    // counts against the run.
    switch (k) {
    case status_kind::corrupt:
        return exit_corrupt;
    case status_kind::not_stored:
        return exit_not_stored;
    case status_kind::refused:
        return exit_refused;
    case status_kind::timed_out:
        return exit_timeout;
    default:
        return exit_failed;
    }
}

// How the listener's word reads in the line about an entry.
const char *word_text(status_kind k)
{
    switch (k) {
    case status_kind::corrupt:
        return "found corrupt";
    case status_kind::not_stored:
        return "did not store";
    case status_kind::refused:
        return "refused";
    case status_kind::timed_out:
        return "gave up";
    default:
        return "said something unexpected about";
    }
}

} // namespace

// Entries that could not be read beforehand start the failure count, while skipped ones appear in
// the summary and leave the exit code alone.
set_sender::set_sender(const send_options &o, tarn_q q, std::vector<tree_entry> entries,
                       uint32_t skipped, uint32_t unread)
    : o_(o), q_(q), entries_(std::move(entries)), bar_("sending", o.quiet || o.trace),
      base_id_(transfer_id_make()), answers_(q, o.dest, base_id_), chunk_(o.chunk),
      next_id_(base_id_), skipped_(skipped), failed_(unread)
{
    // Each attempt at an entry goes out under its own id, counted up from base_id_, so the words
    // to listen for carry many ids.
    answers_.any_transfer();
    if (unread != 0)
        first_code_ = exit_failed;
    for (const auto &e : entries_) {
        // A directory sends no data, so its st_size would spoil both the progress total and the
        // largest file size.
        const uint64_t size = e.directory ? 0 : static_cast<uint64_t>(e.st.st_size);
        total_ += size;
        largest_file_ = size > largest_file_ ? size : largest_file_;
    }
}

// Lowers the chunk to the listener's bound and does not raise it again. With a chunk of 1048576
// and a bound of 65536 the chunk becomes 65536; the same bound in a later word then returns early,
// so the notice is not repeated.
void set_sender::bound_got(const status &s)
{
    if (s.largest == 0 || chunk_ <= s.largest)
        return;
    // Only a file that needs it hears of it.
    if (largest_file_ > s.largest) {
        bar_.erase();
        chunk_lowered_say(o_.dest, s, chunk_);
    }
    // entry_attempt passes chunk_ to every read, so a bound learned in the middle of a file holds
    // from its next message on.
    chunk_ = s.largest;
}

// Counts the failure and lets the run go on. The exit code stays that of the first failure,
// whatever kinds follow.
void set_sender::entry_failed(size_t i, const status &s)
{
    bar_.erase();
    std::fprintf(stderr, "plait: %s %s %s: %s\n", addr_text(o_.dest).c_str(), word_text(s.kind),
                 printable(entries_[i].name).c_str(), s.text.c_str());
    ++failed_;
    if (first_code_ == exit_ok)
        first_code_ = word_code(s.kind);
}

// Settles one word from the listener against waiting_, which holds the entries still without a
// final word. A word for an id that is not there is dropped, bound included.
void set_sender::word_got(const status &s)
{
    auto it = waiting_.find(s.transfer_id);
    if (it == waiting_.end())
        return;
    bound_got(s);
    // A copy, because the erases below would leave a reference dangling.
    const sent_entry e = it->second;
    // The first message of the entry being sent was more than the listener takes, before
    // we knew its bound: the entry goes again in chunks that fit.
    if (s.kind == status_kind::refused && s.transfer_id == current_ && s.largest != 0 &&
        e.bytes == 0 && buf_.size() > s.largest &&
        static_cast<uint64_t>(entries_[e.index].st.st_size) / s.largest < UINT32_MAX) {
        // The next attempt uses a new id, so the old one must go or words_wait would wait for it
        // to the end. The test above looks at buf_ and not chunk_, since bound_got has already
        // lowered chunk_ by now. Its division keeps the number of messages within 32 bits.
        waiting_.erase(it);
        too_large_ = true;
        failed_now_ = true;
        return;
    }
    // Being taken on is not final: the entry stays in waiting_ until it is stored or fails. The
    // first such word also sets how often we show we are alive, a third of the listener's idle
    // time: 15000 ms gives 5000, and 2 ms gives 1 instead of 0.
    if (s.kind == status_kind::accepted) {
        if (!taken_on_ && s.idle_ms != 0)
            alive_every_ms_ = s.idle_ms / 3 > 0 ? s.idle_ms / 3 : 1;
        taken_on_ = true;
        return;
    }
    // Every other kind of word is final for the entry.
    waiting_.erase(it);
    const tree_entry &te = entries_[e.index];
    if (s.kind != status_kind::stored) {
        entry_failed(e.index, s);
        // A failure of an earlier entry must not cut short the one being sent now, so the flag is
        // raised just for current_.
        failed_now_ = failed_now_ || s.transfer_id == current_;
        return;
    }
    if (te.directory) {
        ++stored_dirs_;
        return;
    }
    // The size and checksum printed are those message_send recorded after the entry's latest data
    // message.
    ++stored_files_;
    bar_.erase();
    std::printf("sent %s: %s, crc32 %08x; stored as %s\n", printable(te.name).c_str(),
                count_text(e.bytes, "byte").c_str(), e.crc, s.text.c_str());
}

int set_sender::interrupted()
{
    bar_.stop();
    // The queue may be full, and a stopped command should not hang on its last word.
    tarn_send_timeout_set(q_, last_word_timeout_ms);
    if (!waiting_.empty())
        status_send(q_, o_.dest, status_of(status_kind::aborted, current_));
    // A stop without a recorded signal is reported as an interrupt.
    const int sig = stop_signal != 0 ? static_cast<int>(stop_signal) : SIGINT;
    std::fprintf(stderr,
                 "plait: %s: the send to %s stopped; %u of %zu entries were confirmed stored\n",
                 sig == SIGTERM ? "terminated" : "interrupted", addr_text(o_.dest).c_str(),
                 stored_files_ + stored_dirs_, entries_.size());
    return exit_signalled(sig);
}

// The stop is checked first, so a send that fails while we are being stopped is reported as the
// interruption and not as a transport error.
int set_sender::send_failed(uint32_t rc)
{
    if (stop_requested)
        return interrupted();
    bar_.erase();
    const std::string to = addr_text(o_.dest);
    if (peer_gone(rc)) {
        if (taken_on_)
            std::fprintf(stderr, "plait: the listener at %s went away\n", to.c_str());
        else
            std::fprintf(stderr, "plait: no listener at %s (%s)\n", to.c_str(),
                         domain_text().c_str());
        return exit_no_peer;
    }
    std::fprintf(stderr, "plait: sending to %s failed: %s\n", to.c_str(), result_text(rc).c_str());
    return send_exit_code(rc);
}

// Waits until at most this many entries lack a final word, handing each word to word_got. An entry
// the listener did not store leaves the result exit_ok; other codes mean the whole run must end.
int set_sender::words_wait(size_t most)
{
    // The timeout option can lengthen this wait but not shorten it: 10000 gives 30000, and 60000
    // stays 60000.
    const uint64_t wait = o_.timeout_ms > confirm_wait_ms ? o_.timeout_ms : confirm_wait_ms;
    double deadline = now_seconds() + static_cast<double>(wait) / 1000;
    double probed = now_seconds();
    status s;
    while (waiting_.size() > most) {
        if (answers_.wait(probe_every_ms, &s)) {
            word_got(s);
            // Each word renews the deadline, so it limits the listener's silence and not the time
            // for the whole set.
            deadline = now_seconds() + static_cast<double>(wait) / 1000;
            continue;
        }
        if (answers_.stopped() || stop_requested)
            return interrupted();
        const double now = now_seconds();
        if (now >= deadline) {
            bar_.erase();
            std::fprintf(stderr, "plait: %s gave no word on %s within %s; they may not be stored\n",
                         addr_text(o_.dest).c_str(),
                         counted(waiting_.size(), "entry", "entries").c_str(),
                         ms_text(wait).c_str());
            return exit_timeout;
        }
        // Reached after a second without a word. At the end of the run, when most is 0, nothing
        // else is being sent that would show a lost listener, so each such pause probes it;
        // otherwise alive_every_ms_ spaces the probes out.
        if ((now - probed) * 1000 >= alive_every_ms_ || most == 0) {
            probed = now;
            // The loop condition guarantees at least one waiting entry here, so begin() is valid.
            const uint32_t id = waiting_.begin()->first;
            if (peer_gone(status_send(q_, o_.dest, status_of(status_kind::alive, id)))) {
                bar_.erase();
                std::fprintf(stderr, "plait: the listener at %s went away before it confirmed %s\n",
                             addr_text(o_.dest).c_str(),
                             counted(waiting_.size(), "entry", "entries").c_str());
                return exit_no_peer;
            }
        }
    }
    return exit_ok;
}

// Returns at once when an earlier entry was already taken on. exit_ok covers a refusal of this
// entry too, so the caller has to look at failed_now_ and too_large_.
int set_sender::taken_wait(const manifest &m)
{
    const uint64_t wait = o_.timeout_ms != 0 ? o_.timeout_ms : accept_wait_ms;
    const double deadline = now_seconds() + static_cast<double>(wait) / 1000;
    status s;
    while (!taken_on_ && !failed_now_) {
        const double left = deadline - now_seconds();
        if (left <= 0)
            break;
        // The added millisecond keeps the last slice from rounding down to 0 and spinning: 0.4 ms
        // left waits 1 ms, 250 ms left waits 251.
        const int slice =
            left * 1000 < probe_every_ms ? static_cast<int>(left * 1000) + 1 : probe_every_ms;
        if (answers_.wait(slice, &s)) {
            word_got(s);
            continue;
        }
        if (answers_.stopped())
            return interrupted();
        // A listener that does not know the transfer yet takes this as nothing.
        if (peer_gone(status_send(q_, o_.dest, status_of(status_kind::alive, m.transfer_id)))) {
            bar_.erase();
            std::fprintf(stderr,
                         "plait: the listener at %s stopped before it took the transfer on; "
                         "nothing is stored\n",
                         addr_text(o_.dest).c_str());
            return exit_no_peer;
        }
    }
    if (taken_on_ || failed_now_)
        return exit_ok;
    bar_.erase();
    std::fprintf(stderr,
                 "plait: %s did not take the transfer within %s: refused (a listener of another "
                 "user never hears us); nothing is stored\n",
                 addr_text(o_.dest).c_str(), ms_text(wait).c_str());
    return exit_refused;
}

// Sends one manifest and then its data, and moves m on to the next message. The caller passes the
// same m for all messages of an entry, as the offset, sequence number and running checksum build
// up in it.
int set_sender::message_send(manifest &m, const std::vector<uint8_t> &buf, bool last)
{
    const auto len = static_cast<uint32_t>(buf.size());
    m.length = len;
    m.crc = static_cast<uint32_t>(crc32(0, buf.data(), len));
    m.whole_crc = crc_append(m.whole_crc, m.crc, buf.data(), len);
    // The counts so far were estimates from the file's size, which may have changed since. Now
    // they are exact: with seq 2 the total is 3, and expected is the offset before this message
    // plus its length.
    if (last) {
        m.flags |= manifest_last;
        m.total = m.seq + 1;
        m.expected = m.offset + len;
    }
    // m keeps the running checksum for the next message, while the copy that is sent carries it
    // just in the last one, where it covers the whole entry.
    manifest wire_m = m;
    if (!last)
        wire_m.whole_crc = 0;
    std::vector<uint8_t> wire = manifest_encode(wire_m);
    plait_iovec mpiece{wire.data(), static_cast<uint32_t>(wire.size())};
    if (uint32_t rc = plait_send(q_, o_.dest, manifest_opcode, &mpiece, 1, nullptr, nullptr);
        rc != PLAIT_OK)
        return send_failed(rc);
    if (m.seq == 0) {
        // Entered before the wait below, because word_got drops words for ids it does not find.
        waiting_[m.transfer_id] = sent_entry{current_index_, 0, 0};
        // Until the listener took one of ours on, data goes only once it takes this one.
        if (int code = taken_wait(m); code != exit_ok)
            return code;
        if (too_large_)
            return exit_ok; // passed over there without its data: it goes again
    }
    // The data follows its manifest even when the listener refused it: it passes over
    // what follows a manifest of a transfer it does not take.
    if (uint32_t rc = data_message_send(q_, o_.dest, o_.opcode, buf, o_.compress, o_.sync, &tally_);
        rc != PLAIT_OK)
        return send_failed(rc);
    // Moved on after the data went, so offset and seq describe what has been sent.
    m.offset += len;
    ++m.seq;
    bar_.update(tally_.bytes);
    // The entry may be gone already, if the listener's final word on it came during the first
    // wait.
    if (auto it = waiting_.find(m.transfer_id); it != waiting_.end()) {
        it->second.bytes = m.offset;
        it->second.crc = m.whole_crc;
    }
    return exit_ok;
}

// Sends one entry, with at most one second attempt, made after word_got lowered the chunk.
int set_sender::entry_send(size_t i)
{
    int code = entry_attempt(i);
    if (code == exit_ok && too_large_) {
        // The listener passed over the refused transfer: this is another.
        --files_;
        code = entry_attempt(i);
    }
    return code;
}

// A file that cannot be read is counted as failed and gives exit_ok, so that run goes on with the
// next entry; other codes end the run.
int set_sender::entry_attempt(size_t i)
{
    const tree_entry &e = entries_[i];
    manifest m;
    m.transfer_id = next_id_++;
    current_index_ = i;
    too_large_ = false;
    m.flags = manifest_meta | (e.directory ? manifest_directory : 0) |
              (i + 1 < entries_.size() ? manifest_more : 0) | (taken_on_ ? manifest_taken : 0);
    m.opcode = o_.opcode;
    m.name = e.name;
    m.mode = static_cast<uint32_t>(e.st.st_mode & 07777);
    m.mtime_sec = static_cast<int64_t>(e.st.st_mtim.tv_sec);
    m.mtime_nsec = static_cast<uint32_t>(e.st.st_mtim.tv_nsec);
    m.whole_crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    // word_got compares ids with current_, so this and the cleared flag must be in place before
    // the first message goes.
    current_ = m.transfer_id;
    failed_now_ = false;
    buf_.clear();
    if (e.directory) {
        ++dirs_;
        return message_send(m, buf_, true);
    }
    ++files_;
    input in;
    if (!in.open(e.path)) {
        // Saved first, since erasing the bar and printing may change errno.
        const int err = errno;
        bar_.erase();
        std::fprintf(stderr, "plait: cannot read %s: %s\n", printable(e.path).c_str(),
                     std::strerror(err));
        ++failed_;
        if (first_code_ == exit_ok)
            first_code_ = exit_failed;
        return exit_ok;
    }
    const uint64_t hint = in.size_hint();
    // Rounded up: 10000 bytes in chunks of 4096 make 14095 / 4096, so 3 messages. An empty file
    // still takes one, as the loop below runs at least once. A count beyond 32 bits is sent as 0.
    const uint64_t messages_hint = hint == 0 ? 1 : (hint + chunk_ - 1) / chunk_;
    m.total = messages_hint <= UINT32_MAX ? static_cast<uint32_t>(messages_hint) : 0;
    m.expected = hint;
    const input::wait_fn waiting = [] { return !stop_requested; };
    for (bool last = false; !last;) {
        if (stop_requested)
            return interrupted();
        if (!in.chunk_read(buf_, chunk_, &last, waiting)) {
            if (stop_requested)
                return interrupted();
            const int err = errno;
            bar_.erase();
            std::fprintf(stderr, "plait: cannot read %s: %s\n", printable(e.path).c_str(),
                         std::strerror(err));
            // Before the first message went, the listener has heard nothing of this transfer and
            // needs no word.
            if (m.seq != 0)
                status_send(q_, o_.dest, status_of(status_kind::aborted, m.transfer_id));
            // Otherwise the final words_wait would wait for an entry that was given up.
            waiting_.erase(m.transfer_id);
            ++failed_;
            if (first_code_ == exit_ok)
                first_code_ = exit_failed;
            return exit_ok;
        }
        if (int code = message_send(m, buf_, last); code != exit_ok)
            return code;
        // Words that came meanwhile, without waiting; one that ends this entry ends its send.
        status s;
        while (answers_.wait(0, &s))
            word_got(s);
        // The rest of the file is not sent. This also leaves the loop when the entry must go again
        // in smaller chunks.
        if (failed_now_)
            return exit_ok;
    }
    return exit_ok;
}

void set_sender::summary_line() const
{
    const double secs = now_seconds() - t0_;
    std::string how = tally_text(tally_, o_.compress);
    if (o_.sync)
        how += ", synchronous";
    const uint32_t stored = stored_files_ + stored_dirs_;
    // Unread entries are not in entries_ but do count in failed_, so both conditions are needed
    // before claiming that all is stored.
    std::string end =
        failed_ == 0 && stored == entries_.size()
            ? "all stored"
            : std::to_string(stored) + " stored, " + std::to_string(failed_) + " failed";
    if (skipped_ != 0)
        end += ", " + std::to_string(skipped_) + " skipped";
    std::printf(
        "sent %s and %s to %s: %s (%s) in %s, %s, %.3f s, %s/s; %s\n",
        count_text(files_, "file").c_str(), counted(dirs_, "directory", "directories").c_str(),
        addr_text(o_.dest).c_str(), count_text(tally_.bytes, "byte").c_str(),
        bytes_text(static_cast<double>(tally_.bytes)).c_str(),
        count_text(tally_.messages, "message").c_str(), how.c_str(), secs,
        bytes_text(static_cast<double>(tally_.bytes) / (secs > 0 ? secs : 1)).c_str(), end.c_str());
}

int set_sender::run()
{
    t0_ = now_seconds();
    bar_.start(total_);
    int code = exit_ok;
    for (size_t i = 0; i < entries_.size() && code == exit_ok; ++i) {
        // Leaves at most 255 entries waiting, so the next one brings them to 256, the window's
        // limit.
        code = words_wait(words_window - 1);
        if (code == exit_ok)
            code = entry_send(i);
    }
    // With all entries sent, waits for the final word on each one left.
    if (code == exit_ok)
        code = words_wait(0);
    bar_.stop();
    // The step that failed has already printed its own line, so no summary follows.
    if (code != exit_ok)
        return code;
    summary_line();
    // Even when the run reached its end, one failed entry makes this a failure code.
    return first_code_;
}

} // namespace cli
