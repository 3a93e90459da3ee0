// plait send's transfer.
#include "sender.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>
#include <zlib.h>

#include "cli.h"
#include "crc.h"
#include "data_send.h"

namespace cli {

uint32_t transfer_id_make()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(ts.tv_nsec) ^
           static_cast<uint32_t>(ts.tv_sec);
}

sender::sender(const send_options &o, tarn_q q, input &in, const std::string &name)
    : o_(o), q_(q), in_(in), name_(name), bar_("sending", o.quiet || o.trace),
      id_(transfer_id_make()), answers_(q, o.dest, id_), chunk_(o.chunk)
{
    m_.transfer_id = id_;
}

// tell gives the listener a word on the transfer (we are here, or we stopped); the
// library's result.
uint32_t sender::tell(status_kind kind)
{
    alive_at_ = now_seconds();
    return status_send(q_, o_.dest, status_of(kind, id_));
}

// input_waiting runs while the input has nothing to read: it keeps the listener from
// giving the transfer up, and ends the wait on a stop or on the listener's word.
bool sender::input_waiting()
{
    if (stop_requested || !begun_)
        return !stop_requested;
    if (answers_.wait(0, &word_)) {
        have_word_ = true;
        return false;
    }
    if (answers_.stopped())
        return false;
    if ((now_seconds() - alive_at_) * 1000 >= alive_every_ms_ &&
        peer_gone(tell(status_kind::alive))) {
        listener_gone_ = true;
        return false;
    }
    return true;
}

// verdict prints the listener's word on a transfer it did not store; the exit code.
int sender::verdict(const status &s)
{
    bar_.erase();
    const std::string at = addr_text(o_.dest);
    const char *text = s.text.c_str();
    switch (s.kind) {
    case status_kind::corrupt:
        std::fprintf(stderr, "plait: %s found the transfer corrupt: %s\n", at.c_str(), text);
        return exit_corrupt;
    case status_kind::not_stored:
        std::fprintf(stderr, "plait: %s did not store the transfer: %s\n", at.c_str(), text);
        return exit_not_stored;
    case status_kind::refused:
        std::fprintf(stderr, "plait: %s refused the transfer: %s\n", at.c_str(), text);
        return exit_refused;
    case status_kind::timed_out:
        std::fprintf(stderr, "plait: %s gave the transfer up: %s\n", at.c_str(), text);
        return exit_timeout;
    default:
        std::fprintf(stderr, "plait: %s said something unexpected about the transfer\n",
                     at.c_str());
        return exit_failed;
    }
}

// interrupted tells the listener that we stop, and says so; the exit code of the signal.
// all_sent: everything went, only the confirmation was awaited.
int sender::interrupted(bool all_sent)
{
    bar_.stop();
    tarn_send_timeout_set(q_, last_word_timeout_ms);
    if (announced_)
        tell(status_kind::aborted);
    const int sig = stop_signal != 0 ? static_cast<int>(stop_signal) : SIGINT;
    const char *what = sig == SIGTERM ? "terminated" : "interrupted";
    const std::string to = addr_text(o_.dest);
    if (all_sent)
        std::fprintf(stderr,
                     "plait: %s before %s confirmed the transfer; it is aborted unless stored "
                     "already\n",
                     what, to.c_str());
    else
        std::fprintf(stderr,
                     "plait: %s: the transfer to %s is aborted after %s; nothing is stored\n", what,
                     to.c_str(), bytes_text(static_cast<double>(m_.offset)).c_str());
    return exit_signalled(sig);
}

// gone says what became of the listener that went away; the exit code.
int sender::gone(const char *what)
{
    bar_.erase();
    std::fprintf(stderr, "plait: the listener at %s %s\n", addr_text(o_.dest).c_str(), what);
    return exit_no_peer;
}

// The line and exit code for a failed send. data: the data message failed, not its
// manifest.
int sender::send_failed(uint32_t rc, bool data)
{
    bar_.erase();
    // The listener may have said why it stopped taking our messages.
    status s;
    if (begun_ && answers_.wait(0, &s))
        return verdict(s);
    const std::string to = addr_text(o_.dest);
    const std::string wait = ms_text(o_.timeout_ms != 0 ? o_.timeout_ms : 5000);
    switch (result_errno(rc)) {
    case ECONNREFUSED:
        // A reject of a synchronous request looks the same as a queue that is gone.
        if (o_.sync && data) {
            std::fprintf(stderr, "plait: %s refused the message (or stopped listening)\n",
                         to.c_str());
            return exit_refused;
        }
        if (m_.seq != 0 || begun_)
            return gone("went away; nothing is stored");
        std::fprintf(stderr, "plait: no listener at %s (%s)\n", to.c_str(), domain_text().c_str());
        return exit_no_peer;
    case EAGAIN:
        std::fprintf(stderr, "plait: %s took nothing for %s (its queue stayed full)\n", to.c_str(),
                     wait.c_str());
        return exit_timeout;
    case ETIMEDOUT:
        std::fprintf(stderr, "plait: no answer from %s within %s\n", to.c_str(), wait.c_str());
        return exit_timeout;
    case EACCES:
    case EHOSTUNREACH:
        if (const char *host = tarn_node_endpoint(o_.dest.node)) {
            if (result_errno(rc) == EACCES)
                std::fprintf(stderr,
                             "plait: %s at %s refused our key (its node table does not list "
                             "this host's public key); nothing is stored\n",
                             to.c_str(), host);
            else
                std::fprintf(stderr,
                             "plait: no connection to %s at %s within %s (the host is down or "
                             "unreachable, or nothing serves node %u there); nothing is "
                             "stored\n",
                             to.c_str(), host, wait.c_str(), o_.dest.node);
            return send_exit_code(rc);
        }
        [[fallthrough]];
    default:
        std::fprintf(stderr, "plait: sending to %s failed: %s\n", to.c_str(),
                     result_text(rc).c_str());
        return send_exit_code(rc);
    }
}

// word_wait waits up to wait_ms for the listener's word on the transfer, asking now and
// then whether it is still there.
sender::waited sender::word_wait(uint64_t wait_ms, status *out)
{
    const double deadline = now_seconds() + static_cast<double>(wait_ms) / 1000;
    for (;;) {
        const double left = deadline - now_seconds();
        if (left <= 0)
            return waited::timed_out;
        const int slice =
            left * 1000 < probe_every_ms ? static_cast<int>(left * 1000) + 1 : probe_every_ms;
        if (answers_.wait(slice, out))
            return waited::word;
        if (answers_.stopped())
            return waited::stopped;
        // A listener that does not know the transfer yet takes this as nothing.
        if (peer_gone(tell(status_kind::alive)))
            return waited::gone;
    }
}

// accepted_wait waits for the listener to take the transfer on before its data goes.
int sender::accepted_wait()
{
    const uint64_t wait = o_.timeout_ms != 0 ? o_.timeout_ms : accept_wait_ms;
    status s;
    if (const waited w = word_wait(wait, &s); w != waited::word) {
        if (w == waited::stopped)
            return interrupted(false);
        bar_.erase();
        if (w == waited::gone)
            return gone("stopped before it took the transfer on; nothing is stored");
        // The transport drops, unseen, what a queue of another user sends.
        std::fprintf(stderr,
                     "plait: %s did not take the transfer within %s: refused (a listener of "
                     "another user never hears us, nor does a program other than plait "
                     "listen); nothing is stored\n",
                     addr_text(o_.dest).c_str(), ms_text(wait).c_str());
        return exit_refused;
    }
    if (s.kind == status_kind::refused && s.largest != 0 && m_.length > s.largest)
        return smaller_restart(s);
    if (s.kind != status_kind::accepted)
        return verdict(s);
    begun_ = true;
    if (s.idle_ms != 0)
        alive_every_ms_ = s.idle_ms / 3 > 0 ? s.idle_ms / 3 : 1;
    if (s.largest != 0 && chunk_ > s.largest && (m_.flags & manifest_last) == 0)
        chunk_lower(s);
    return exit_ok;
}

void chunk_lowered_say(const tarn_addr &to, const status &s, uint64_t chunk)
{
    // The listener's words on its bound, and the limit that sets it.
    const size_t at = s.text.find("messages of up to");
    std::fprintf(stderr, "plait: %s takes %s: sending chunks of %s instead of %s\n",
                 addr_text(to).c_str(),
                 at != std::string::npos ? s.text.c_str() + at : "smaller messages",
                 bytes_text(static_cast<double>(s.largest)).c_str(),
                 bytes_text(static_cast<double>(chunk)).c_str());
}

void sender::chunk_lower(const status &s)
{
    bar_.erase();
    chunk_lowered_say(o_.dest, s, chunk_);
    chunk_ = s.largest;
}

int sender::smaller_restart(const status &s)
{
    const bool last = (m_.flags & manifest_last) != 0;
    const uint64_t left = in_.size_hint() > m_.length ? in_.size_hint() : m_.length;
    if (left / s.largest >= UINT32_MAX)
        return verdict(s); // more messages than a transfer counts
    chunk_lower(s);
    if (carry_.empty()) {
        carry_.swap(buf_);
        carry_last_ = last;
    } else {
        carry_.insert(carry_.begin(), buf_.begin(), buf_.end());
    }
    buf_.clear();
    // The refused transfer's id is passed over at the listener: this is another.
    const uint32_t refused = id_;
    while (id_ == refused)
        id_ = transfer_id_make();
    answers_.transfer_set(id_);
    m_.transfer_id = id_;
    m_.flags = 0;
    m_.seq = 0;
    m_.offset = 0;
    m_.total = messages_hint();
    m_.expected = in_.size_hint();
    m_.whole_crc = 0;
    whole_crc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
    restarted_ = true;
    return exit_ok;
}

uint32_t sender::messages_hint() const
{
    const uint64_t hint = in_.size_hint();
    const uint64_t n = hint == 0 ? 0 : (hint + chunk_ - 1) / chunk_;
    return n <= UINT32_MAX ? static_cast<uint32_t>(n) : 0;
}

bool sender::chunk_next(bool *last, const input::wait_fn &waiting)
{
    if (carry_.empty())
        return in_.chunk_read(buf_, chunk_, last, waiting);
    if (carry_.size() < chunk_ && !carry_last_) {
        // The rest, and as much of the input as makes a whole chunk.
        if (!in_.chunk_read(buf_, chunk_ - carry_.size(), last, waiting))
            return false;
        buf_.insert(buf_.begin(), carry_.begin(), carry_.end());
        carry_ = {};
        return true;
    }
    const auto n = static_cast<std::ptrdiff_t>(carry_.size() < chunk_ ? carry_.size() : chunk_);
    buf_.assign(carry_.begin(), carry_.begin() + n);
    carry_.erase(carry_.begin(), carry_.begin() + n);
    carry_.shrink_to_fit(); // what was sent does not stay in memory
    *last = carry_.empty() && carry_last_;
    return true;
}

// message_send sends the message in buf_ after its manifest; exit_ok or why not.
int sender::message_send(bool last, send_watch &watch)
{
    const auto len = static_cast<uint32_t>(buf_.size());
    m_.length = len;
    m_.crc = static_cast<uint32_t>(crc32(0, buf_.data(), len));
    whole_crc_ = crc_append(whole_crc_, m_.crc, buf_.data(), len);
    if (last) {
        m_.flags |= manifest_last;
        m_.total = m_.seq + 1;
        m_.expected = m_.offset + len; // the file may have changed size meanwhile
        m_.whole_crc = whole_crc_;
    }
    std::vector<uint8_t> wire = manifest_encode(m_);
    plait_iovec mpiece{wire.data(), static_cast<uint32_t>(wire.size())};
    uint32_t rc = plait_send(q_, o_.dest, manifest_opcode, &mpiece, 1, nullptr, nullptr);
    if (rc != PLAIT_OK)
        return stop_requested ? interrupted(false) : send_failed(rc, false);
    announced_ = true;
    alive_at_ = now_seconds();
    if (m_.seq == 0) {
        if (int code = accepted_wait(); code != exit_ok || restarted_)
            return code;
    } else if (status s; answers_.wait(0, &s)) {
        return verdict(s); // the listener gave up on it meanwhile
    }
    watch.message_add(m_.offset, len);
    rc = data_message_send(q_, o_.dest, o_.opcode, buf_, o_.compress, o_.sync, &tally_);
    if (rc != PLAIT_OK)
        return stop_requested ? interrupted(false) : send_failed(rc, true);
    alive_at_ = now_seconds();
    m_.offset += len;
    bar_.update(m_.offset);
    ++m_.seq;
    return exit_ok;
}

// confirmed_wait waits for the listener's word once everything is sent, asking now and
// then whether it is still there.
int sender::confirmed_wait()
{
    const uint64_t wait = o_.timeout_ms > confirm_wait_ms ? o_.timeout_ms : confirm_wait_ms;
    tarn_send_timeout_set(q_, last_word_timeout_ms);
    status s;
    const waited w = word_wait(wait, &s);
    if (w == waited::stopped)
        return interrupted(true);
    if (w == waited::gone)
        return gone("went away before it confirmed the transfer; it is not stored");
    if (w == waited::timed_out) {
        std::fprintf(stderr,
                     "plait: %s did not confirm the transfer within %s; it may not be stored\n",
                     addr_text(o_.dest).c_str(), ms_text(wait).c_str());
        return exit_timeout;
    }
    if (s.kind != status_kind::stored)
        return verdict(s);
    sent_line(s);
    return exit_ok;
}

void sender::sent_line(const status &s) const
{
    const double secs = now_seconds() - t0_;
    std::string how = tally_text(tally_, o_.compress);
    if (o_.sync)
        how += ", synchronous";
    std::printf("sent %s to %s: %s (%s) in %s, %s, %.3f s, %s/s, crc32 %08x; stored as %s\n",
                name_.empty() ? "standard input" : name_.c_str(), addr_text(o_.dest).c_str(),
                count_text(m_.offset, "byte").c_str(),
                bytes_text(static_cast<double>(m_.offset)).c_str(),
                count_text(m_.seq, "message").c_str(), how.c_str(), secs,
                bytes_text(static_cast<double>(m_.offset) / (secs > 0 ? secs : 1)).c_str(),
                whole_crc_, s.text.c_str());
}

int sender::run()
{
    m_.opcode = o_.opcode;
    m_.name = name_;
    const uint64_t hint = in_.size_hint();
    m_.total = messages_hint();
    m_.expected = hint;
    whole_crc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
    t0_ = now_seconds();
    bar_.start(hint);
    int code = exit_ok;
    {
        send_watch watch(bar_, o_.opcode);
        const input::wait_fn waiting = [this] { return input_waiting(); };
        bool last = false;
        while ((!last || restarted_) && code == exit_ok) {
            restarted_ = false;
            if (stop_requested) {
                code = interrupted(false);
                break;
            }
            if (!chunk_next(&last, waiting)) {
                if (stop_requested) {
                    code = interrupted(false);
                    break;
                }
                if (have_word_) {
                    code = verdict(word_);
                    break;
                }
                if (listener_gone_) {
                    code = gone("went away; nothing is stored");
                    break;
                }
                const int e = errno;
                bar_.erase();
                std::fprintf(stderr, "plait: cannot read %s: %s\n", o_.file.c_str(),
                             std::strerror(e));
                if (announced_)
                    tell(status_kind::aborted);
                code = exit_failed;
                break;
            }
            if (m_.seq == UINT32_MAX && !last) {
                bar_.erase();
                std::fprintf(stderr, "plait: more messages than a transfer can count\n");
                if (announced_)
                    tell(status_kind::aborted);
                code = exit_failed;
                break;
            }
            code = message_send(last, watch);
        }
    }
    bar_.stop();
    return code != exit_ok ? code : confirmed_wait();
}

} // namespace cli
