// plait listen's loop, and what it keeps of each sender: when it was last heard from,
// whether it is still there, and the lines about it.
#include "listener.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <zlib.h>

#include "cli.h"
#include "given_up.h"
#include "inflight.h"

namespace cli {

namespace {

// How long one wait lasts at most, so that quiet senders are looked after in time.
constexpr int tick_ms = 100;
// A sender quiet for this long is asked whether it is there, and then again as often;
// one whose queue is gone has gone.
constexpr double probe_after = 0.5;
// How long a status may wait for room at a sender: a sender that does not read its queue
// must not hold up the others.
constexpr uint32_t status_send_timeout_ms = 200;

} // namespace

std::string printable(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

std::string safe_name(const std::string &name)
{
    std::string base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    std::string out;
    for (char c : base) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '+' || c == '-';
        out += ok ? c : '_';
    }
    size_t lead = out.find_first_not_of('.');
    out = lead == std::string::npos ? "" : out.substr(lead);
    if (out.size() > 100)
        out.resize(100);
    // Files in the making end in ".part" where the file system has no unnamed files.
    if (out.size() >= 5 && out.compare(out.size() - 5, 5, ".part") == 0)
        out[out.size() - 5] = '_';
    return out;
}

std::string numbered_name(uint32_t number)
{
    char file[32];
    std::snprintf(file, sizeof file, "msg-%06u.bin", number);
    return file;
}

listener::listener(const listen_options &o, tarn_q q, out_dir dir)
    : o_(o), q_(q), dir_(std::move(dir)), report_(o.out == "-" ? stderr : stdout),
      bar_("receiving", o.quiet || o.trace)
{
    tarn_send_timeout_set(q_, status_send_timeout_ms);
    discarded_ = tarn_discarded_count(q_);
}

void listener::line(const char *fmt, ...)
{
    bar_.erase();
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(report_, fmt, ap);
    va_end(ap);
    std::fputc('\n', report_);
    std::fflush(report_);
}

void listener::bar_end()
{
    bar_.stop();
    bar_source_ = UINT64_MAX;
}

std::string listener::named(const transfer &t) const
{
    return t.name.empty() ? "" : " (" + printable(t.name) + ")";
}

void listener::passed_set(uint64_t key, uint32_t id, bool skip_data, uint32_t opcode)
{
    passed_[key] = passed_over{id, skip_data, opcode, now_seconds()};
}

// figures gives the first part of a message's line: its size, fragments, form and time.
std::string listener::figures(const received &r, uint32_t crc) const
{
    char buf[256];
    std::string how = "plain";
    if (r.compressed) {
        std::snprintf(buf, sizeof buf, "compressed %.1f:1",
                      static_cast<double>(r.size) /
                          static_cast<double>(r.wire_bytes != 0 ? r.wire_bytes : 1));
        how = buf;
    }
    std::snprintf(buf, sizeof buf, "message %llu from %s: %s in %s, %s, %.3f s, crc32 %08x",
                  static_cast<unsigned long long>(messages_), addr_text(r.from).c_str(),
                  count_text(r.size, "byte").c_str(), count_text(r.frags, "fragment").c_str(),
                  how.c_str(), r.done_at - r.first_at, crc);
    return buf;
}

// arrived_text says what of a transfer had arrived: its whole messages, its fragments
// and their bytes, those of a message still being gathered among them.
std::string listener::arrived_text(const transfer &t, const gatherer *g) const
{
    uint32_t frags = 0;
    uint64_t bytes = 0;
    if (g != nullptr)
        g->pending(t.from, &frags, &bytes);
    bytes += t.bytes;
    return count_text(t.messages, "message") + ", " + count_text(t.frags, "fragment") + ", " +
           count_text(bytes, "byte") + " had arrived";
}

bool listener::output_open(transfer &t)
{
    t.number = ++numbers_;
    t.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    t.started = now_seconds();
    if (o_.out == "-") {
        t.out.open_stdout();
        return true;
    }
    const out_dir &dir = t.place ? *t.place : dir_;
    if (t.out.open(dir, numbered_name(t.number)))
        return true;
    // Entries waiting for their flush hold a descriptor each: store them, and try again.
    if ((errno != EMFILE && errno != ENFILE) || flush_waiting_.empty())
        return false;
    flush_waiting();
    return t.out.open(dir, numbered_name(t.number));
}

void listener::tell(const tarn_addr &to, uint32_t id, status_kind kind, const std::string &text,
                    const transfer *t)
{
    status s = status_of(kind, id);
    s.text = text;
    s.idle_ms = o_.idle_ms;
    s.largest = bound_.bytes;
    if (t != nullptr) {
        s.messages = t->messages;
        s.fragments = t->frags;
        s.bytes = t->bytes;
        s.crc = t->crc;
    }
    // A sender that has gone is not told; one that went quiet hears of it from its time-out.
    status_send(q_, to, s);
}

// transfer_end gives a transfer up: what had arrived goes, and the line says why.
void listener::transfer_end(std::map<uint64_t, transfer>::iterator it, const std::string &why,
                            gatherer *g)
{
    transfer &t = it->second;
    bar_end();
    line("transfer %u from %s%s %s: %s; %s", t.number, addr_text(t.from).c_str(), named(t).c_str(),
         why.c_str(), arrived_text(t, g).c_str(), output_drop(t).c_str());
    if (g != nullptr)
        g->abandon(t.from);
    passed_set(source_key(t.from), t.id, t.have_next, t.have_next ? t.next.opcode : 0);
    transfers_.erase(it);
}

std::string listener::output_drop(transfer &t)
{
    const bool to_stdout = t.out.is_stdout();
    t.out.discard();
    if (!to_stdout)
        return "no file written";
    if (t.bytes == 0)
        return "nothing of it went to standard output";
    // Standard output cannot take back what it got: the listener stops.
    stdout_failed_ = true;
    return count_text(t.bytes, "byte") + " of it already on standard output";
}

void listener::loss_got(const plait_loss &loss)
{
    auto it = transfers_.find(source_key(tarn_addr{loss.key.src_node, loss.key.src_sap}));
    // Only a data message that a manifest announced belongs to a transfer.
    if (it == transfers_.end() || !it->second.have_next)
        return;
    incomplete_seen_ = true;
    const std::string why = "given up by the library: " + given_up_text(loss.reason);
    tell(it->second.from, it->second.id, status_kind::not_stored, why, &it->second);
    transfer_end(it, why, g_);
}

void listener::message_refused(const tarn_addr &from, uint32_t opcode, uint32_t rc)
{
    auto it = transfers_.find(source_key(from));
    if (it == transfers_.end() || !it->second.have_next || it->second.next.opcode != opcode)
        return;
    incomplete_seen_ = true;
    const std::string why = "the library refused its message " +
                            std::to_string(it->second.next.seq + 1) + ": " + result_text(rc);
    tell(from, it->second.id, status_kind::not_stored, why, &it->second);
    transfer_end(it, why, g_);
}

void listener::fragment_seen(const tarn_addr &from, uint32_t opcode, uint64_t done, uint32_t total)
{
    const double now = now_seconds();
    heard_ = now;
    const uint64_t key = source_key(from);
    auto it = transfers_.find(key);
    if (it != transfers_.end()) {
        it->second.heard = now;
        if (opcode != manifest_opcode)
            ++it->second.frags;
    }
    if (opcode == manifest_opcode || !bar_.enabled())
        return;
    uint64_t done_bytes = done, total_bytes = total;
    if (it != transfers_.end() && it->second.have_next && it->second.next.opcode == opcode) {
        const transfer &t = it->second;
        uint64_t part = total != 0 ? t.next.length * (done < total ? done : total) / total : 0;
        done_bytes = t.bytes + part;
        total_bytes = t.next.expected != 0 ? t.next.expected : t.bytes + t.next.length;
    }
    if (bar_source_ != key) {
        bar_.start(total_bytes);
        bar_source_ = key;
    } else {
        bar_.total_set(total_bytes);
    }
    bar_.update(done_bytes);
}

// discards_report says how many messages the transport discarded since it last said.
void listener::discards_report()
{
    const uint32_t discarded = tarn_discarded_count(q_);
    bar_.erase();
    std::fprintf(stderr,
                 "plait: the transport discarded %s: from another user, not well-formed, or on a "
                 "connection it could not take\n",
                 count_text(discarded - discarded_, "message").c_str());
    discarded_ = discarded;
}

// housekeep looks after the senders between messages: gives up those quiet for --idle,
// asks the quiet ones whether they are there, releases what nobody finishes, and says
// what the transport refused.
void listener::housekeep(gatherer &g)
{
    const double now = now_seconds();
    if (now - housekept_ < tick_ms / 1000.0)
        return;
    housekept_ = now;
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        auto here = it++;
        transfer &t = here->second;
        const double quiet = now - t.heard;
        if (quiet * 1000 >= o_.idle_ms) {
            incomplete_seen_ = true;
            const std::string idle = ms_text(o_.idle_ms);
            tell(t.from, t.id, status_kind::timed_out, "nothing came for " + idle, &t);
            transfer_end(here, "abandoned: nothing from the sender for " + idle, &g);
            continue;
        }
        if (quiet < probe_after || now - t.probed < probe_after)
            continue;
        t.probed = now;
        if (peer_gone(status_send(q_, t.from, status_of(status_kind::probe, t.id)))) {
            incomplete_seen_ = true;
            transfer_end(here, "abandoned: the sender went away", &g);
        }
    }
    for (auto it = passed_.begin(); it != passed_.end();)
        it = (now - it->second.at) * 1000 >= o_.idle_ms ? passed_.erase(it) : std::next(it);
    g.purge(o_.idle_ms);

    if (tarn_discarded_count(q_) != discarded_ && discard_lines_.allow(now))
        discards_report();
    if (refused_unreported_ != 0 && refusal_lines_.allow(now)) {
        bar_.erase();
        std::fprintf(stderr, "plait: refused %s: as many at once as it takes\n",
                     count_text(refused_unreported_, "more transfer").c_str());
        refused_unreported_ = 0;
        refusal_lines_.held_text();
    }
}

void listener::peer_lost(const tarn_addr &from, const tarn_peer_lost &lost, uint32_t released)
{
    bar_end();
    const std::string what = count_text(released, "unfinished message");
    const bool node_gone = lost.reason != TARN_LOST_MESSAGES;
    const uint64_t count = uint64_t{lost.lost_hi} << 32 | lost.lost_lo;
    const auto of_it = [&from](const tarn_addr &t) {
        return t.node == from.node && (from.sap == 0 || t.sap == from.sap);
    };
    const auto open = static_cast<uint64_t>(std::count_if(
        transfers_.begin(), transfers_.end(), [&](const auto &t) { return of_it(t.second.from); }));
    // A node whose processes all finished goes away after every send: worth a line only
    // when something of it was lost.
    if (node_gone && released != 0)
        std::fprintf(stderr, "plait: node %u went away: released %s of it\n", from.node,
                     what.c_str());
    else if (node_gone && open != 0)
        std::fprintf(stderr, "plait: node %u went away: ended %s of it\n", from.node,
                     count_text(open, "unfinished transfer").c_str());
    else if (!node_gone)
        std::fprintf(stderr, "plait: %s from %s lost on the way: released %s of it\n",
                     count_text(count, "message").c_str(), addr_text(from).c_str(), what.c_str());
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        auto here = it++;
        if (!of_it(here->second.from))
            continue;
        incomplete_seen_ = true;
        // A node that went away may come back, and its sender with it.
        const char *why = node_gone ? "its node went away" : "messages of it were lost on the way";
        tell(here->second.from, here->second.id, status_kind::not_stored, why, &here->second);
        transfer_end(here, std::string("abandoned: ") + why, g_);
    }
}

int listener::run()
{
    gatherer g(q_);
    g_ = &g;
    g.lost_handler_set([this](const tarn_addr &from, const tarn_peer_lost &lost,
                              uint32_t released) { peer_lost(from, lost, released); });
    g.loss_handler_set([this](const plait_loss &loss) { loss_got(loss); });
    g.refused_handler_set([this](const tarn_addr &from, uint32_t opcode, uint32_t rc) {
        message_refused(from, opcode, rc);
    });
    const fragment_fn on_fragment = [this](const tarn_addr &from, uint32_t opcode, uint64_t done,
                                           uint32_t total) {
        fragment_seen(from, opcode, done, total);
    };
    heard_ = now_seconds();
    bool timed_out = false, receive_failed = false;
    while ((o_.count == 0 || stored_ < o_.count) && !stdout_failed_) {
        received r;
        // Back every tick however much arrives, so that a steady flood is looked after too.
        int rc = g.next(tick_ms, &r, on_fragment, tick_ms);
        if (g.arrived_at() > heard_)
            heard_ = g.arrived_at();
        if (rc == exit_ok) {
            arrived_ = true;
            if (r.opcode == manifest_opcode)
                control_got(r);
            else
                data_got(r);
        } else if (rc != exit_timeout) {
            receive_failed = !g.stopped();
            break;
        }
        housekeep(g);
        // Entries wait for their flush only while more of them come.
        if (!flush_waiting_.empty() &&
            (rc == exit_timeout || (now_seconds() - flush_since_) * 1000 >= tick_ms))
            flush_waiting();
        if (inflight_requested) {
            inflight_requested = 0;
            bar_.erase();
            std::fputs(inflight_text().c_str(), stderr);
        }
        if (o_.timeout_ms >= 0 && (now_seconds() - heard_) * 1000 >= o_.timeout_ms) {
            timed_out = true;
            break;
        }
    }
    bar_end();
    flush_waiting();

    // What was still on its way when we stopped: its senders hear that it is not stored.
    const char *why = timed_out ? "timed out" : g.stopped() ? "interrupted" : "stopped";
    bool incomplete = false;
    while (!transfers_.empty()) {
        auto it = transfers_.begin();
        tell(it->second.from, it->second.id, status_kind::not_stored, "the listener stopped",
             &it->second);
        transfer_end(it, std::string("incomplete (") + why + ")", &g);
        incomplete = true;
    }
    if (g.incomplete() != 0) {
        line("%s incomplete (%s)", count_text(g.incomplete(), "message").c_str(), why);
        incomplete = true;
    }
    g_ = nullptr;
    if (tarn_discarded_count(q_) != discarded_)
        discards_report();
    // What standard output holds of a failed transfer is not to be used as if all was well.
    if (stdout_failed_)
        return corrupt_seen_ ? exit_corrupt : not_stored_seen_ ? exit_not_stored : exit_timeout;
    if (o_.count != 0 && stored_ >= o_.count)
        return exit_ok;
    if (corrupt_seen_)
        return exit_corrupt;
    if (not_stored_seen_)
        return exit_not_stored;
    if (receive_failed)
        return exit_failed;
    if (incomplete || (incomplete_seen_ && timed_out))
        return timed_out ? exit_timeout : exit_failed;
    if (timed_out && !arrived_) {
        std::fprintf(stderr, "plait: nothing arrived within %s\n",
                     ms_text(static_cast<uint64_t>(o_.timeout_ms)).c_str());
        return exit_timeout;
    }
    if (timed_out && o_.count != 0) {
        std::fprintf(stderr, "plait: %llu of %s stored before the time-out\n",
                     static_cast<unsigned long long>(stored_),
                     count_text(o_.count, "transfer").c_str());
        return exit_timeout;
    }
    return exit_ok;
}

} // namespace cli
