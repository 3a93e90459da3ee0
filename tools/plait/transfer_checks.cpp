// What arrives at plait listen, checked. Per sending queue (the transport keeps one
// sender's messages in order): a transfer starts with a manifest of sequence number 0;
// each manifest is followed by its data message, which must have the manifest's length
// and crc32; the next manifest has the next sequence number and the bytes so far as its
// offset; the last one's whole crc32 and size must match everything received. A failure
// anywhere fails the transfer: its file is dropped, its sender told, and the rest of it
// passed over. A data message without a manifest is written as it is and marked
// unverified. Statuses from a sender say it is still there or gave up.
#include <cerrno>
#include <cstring>

#include <zlib.h>

#include "cli.h"
#include "crc.h"
#include "listener.h"

namespace cli {

void listener::control_got(received &r)
{
    const void *data = plait_payload_get(q_, &r.msg);
    const uint32_t len = data != nullptr ? r.size : 0;
    if (is_status(data, len)) {
        status s;
        const bool readable = status_decode(data, len, &s);
        plait_drop(q_, &r.msg);
        if (readable)
            status_got(r, s);
        return;
    }
    manifest m;
    const bool readable = manifest_decode(data, len, &m);
    plait_drop(q_, &r.msg);
    if (!readable || m.opcode == manifest_opcode) {
        corrupt(r.from, "an unreadable manifest");
        return;
    }
    manifest_got(r, m);
}

void listener::status_got(const received &r, const status &s)
{
    auto it = transfers_.find(source_key(r.from));
    if (it == transfers_.end() || it->second.id != s.transfer_id)
        return; // about a transfer that ended here already
    if (s.kind == status_kind::aborted)
        transfer_end(it, "aborted by the sender", g_);
}

void listener::manifest_got(const received &r, manifest &m)
{
    const uint64_t key = source_key(r.from);
    auto it = transfers_.find(key);
    // Another transfer from the same queue: the sender of the open one died or started
    // over, and nothing more of that one comes.
    if (it != transfers_.end() && it->second.id != m.transfer_id) {
        incomplete_seen_ = true;
        const char *why = "a new transfer began from its address";
        tell(r.from, it->second.id, status_kind::not_stored, why, &it->second);
        transfer_end(it, std::string("abandoned: ") + why, g_);
        it = transfers_.end();
    }
    // A queue's messages arrive in order, so whatever a failed transfer still had due came
    // before this manifest of another one: its record ends here.
    if (auto pass = passed_.find(key); pass != passed_.end() && pass->second.id != m.transfer_id)
        passed_.erase(pass);
    if (it != transfers_.end() && it->second.have_next) {
        corrupt(r.from, "message " + std::to_string(it->second.next.seq + 1) +
                            " did not follow its manifest");
        it = transfers_.end();
    }
    // The rest of a failed transfer is passed over, data and all.
    auto pass = passed_.find(key);
    if (pass != passed_.end() && pass->second.id == m.transfer_id) {
        pass->second.skip_data = true;
        pass->second.opcode = m.opcode;
        pass->second.at = now_seconds();
        return;
    }
    if (m.length > bound_.bytes) {
        too_large(r, m, it);
        return;
    }
    if (it == transfers_.end() && m.seq != 0) {
        corrupt(r.from, "a transfer that begins with its message " + std::to_string(m.seq + 1),
                m.transfer_id, true);
        passed_set(key, m.transfer_id, true, m.opcode);
        return;
    }
    if (it != transfers_.end() && (m.seq != it->second.messages || m.offset != it->second.bytes)) {
        corrupt(r.from, "message " + std::to_string(m.seq + 1) + " at offset " +
                            std::to_string(m.offset) + " came after " +
                            count_text(it->second.messages, "message") + " of " +
                            count_text(it->second.bytes, "byte"));
        passed_set(key, m.transfer_id, true, m.opcode);
        return;
    }
    if (it == transfers_.end()) {
        transfer_begin(r, m);
        return;
    }
    it->second.next = std::move(m);
    it->second.have_next = true;
}

// transfer_begin takes a new transfer on, or refuses it when there are as many as the
// listener takes at once, and tells its sender which.
void listener::transfer_begin(const received &r, manifest &m)
{
    const uint64_t key = source_key(r.from);
    const uint32_t id = m.transfer_id;
    if (transfers_.size() >= o_.max_transfers) {
        passed_set(key, id, true, m.opcode);
        char why[128];
        std::snprintf(why, sizeof why, "%s at once already, as many as it takes",
                      count_text(transfers_.size(), "transfer").c_str());
        tell(r.from, id, status_kind::refused, why);
        if (!refusal_print(r, m, why))
            ++refused_unreported_;
        return;
    }
    transfer t;
    t.from = r.from;
    t.id = id;
    t.name = m.name;
    if (std::string why; !entry_place(t, m, &why)) {
        entry_refuse(r, m, why);
        return;
    }
    t.next = std::move(m);
    t.have_next = true;
    t.heard = now_seconds();
    auto it = transfers_.insert_or_assign(key, std::move(t)).first;
    if (!output_open(it->second)) {
        not_stored(it,
                   std::string("cannot make a file in ") + dir_.path + ": " + std::strerror(errno));
        return;
    }
    // An entry of a send whose first the listener took on is taken on without a word.
    if ((it->second.entry_flags & manifest_taken) == 0)
        tell(r.from, id, status_kind::accepted, message_bound_text(bound_), &it->second);
}

bool listener::refusal_print(const received &r, const manifest &m, const std::string &why)
{
    if (!refusal_lines_.allow(now_seconds()))
        return false;
    bar_.erase();
    std::fprintf(stderr, "plait: refused a transfer from %s%s: %s%s\n", addr_text(r.from).c_str(),
                 m.name.empty() ? "" : (" (" + printable(m.name) + ")").c_str(), why.c_str(),
                 refusal_lines_.held_text().c_str());
    return true;
}

// too_large refuses a transfer whose next message is more than the library here takes
// whole, rather than letting it wait for fragments that are refused; its sender hears the
// bound, and the limit that sets it.
void listener::too_large(const received &r, const manifest &m,
                         std::map<uint64_t, transfer>::iterator it)
{
    const std::string why = "a message of " + bytes_text(static_cast<double>(m.length)) +
                            " is more than it takes: " + message_bound_text(bound_);
    tell(r.from, m.transfer_id, status_kind::refused, why,
         it != transfers_.end() ? &it->second : nullptr);
    if (it != transfers_.end())
        transfer_end(it, "refused: " + why, g_);
    else
        refusal_print(r, m, why);
    passed_set(source_key(r.from), m.transfer_id, true, m.opcode);
}

void listener::data_got(received &r)
{
    ++messages_;
    const uint64_t key = source_key(r.from);
    const void *data = plait_payload_get(q_, &r.msg);
    const bool unreadable = data == nullptr && r.size != 0;
    auto pass = passed_.find(key);
    if (pass != passed_.end() && pass->second.skip_data && pass->second.opcode == r.opcode) {
        pass->second.skip_data = false;
        line("%s, passed over (part of a failed transfer)", figures(r, 0).c_str());
        plait_drop(q_, &r.msg);
        return;
    }
    auto it = transfers_.find(key);
    if (it == transfers_.end() || !it->second.have_next || it->second.next.opcode != r.opcode) {
        unverified_got(r, data);
        plait_drop(q_, &r.msg);
        return;
    }
    transfer &t = it->second;
    const manifest m = t.next;
    t.have_next = false;
    const uint32_t crc =
        unreadable ? 0 : static_cast<uint32_t>(crc32(0, static_cast<const Bytef *>(data), r.size));
    const std::string head = figures(r, crc);
    const std::string place =
        m.total == 1   ? ""
        : m.total == 0 ? ", part " + std::to_string(m.seq + 1)
                       : ", part " + std::to_string(m.seq + 1) + " of " + std::to_string(m.total);
    if (unreadable || r.size != m.length || crc != m.crc) {
        char want[96];
        std::snprintf(want, sizeof want, "the manifest says %s, crc32 %08x",
                      count_text(m.length, "byte").c_str(), m.crc);
        line("%s CORRUPT%s: %s", head.c_str(), place.c_str(),
             unreadable ? "the payload could not be restored" : want);
        plait_drop(q_, &r.msg);
        corrupt(r.from, "message " + std::to_string(m.seq + 1) + " does not match its manifest");
        return;
    }
    const bool written = t.out.write(data, r.size);
    const int write_errno = errno;
    t.crc = crc_append(t.crc, crc, data, r.size);
    plait_drop(q_, &r.msg);
    if (!written) {
        not_stored(it, std::string("cannot write ") +
                           (t.out.is_stdout() ? "to standard output" : "in " + dir_.path) + ": " +
                           std::strerror(write_errno));
        return;
    }
    t.bytes += r.size;
    ++t.messages;
    const std::string name = named(t);
    if ((m.flags & manifest_last) == 0) {
        line("%s verified%s%s", head.c_str(), place.c_str(), name.c_str());
        return;
    }
    if (t.crc != m.whole_crc || t.bytes != m.expected || m.total != m.seq + 1) {
        line("%s verified%s%s", head.c_str(), place.c_str(), name.c_str());
        char why[200];
        std::snprintf(why, sizeof why,
                      "the whole is %s in %s with crc32 %08x; the manifest says %s in %u with "
                      "crc32 %08x",
                      count_text(t.bytes, "byte").c_str(),
                      count_text(t.messages, "message").c_str(), t.crc,
                      count_text(m.expected, "byte").c_str(), m.total, m.whole_crc);
        corrupt(r.from, why);
        return;
    }
    transfer_store(it, head, place, name);
}

// transfer_store flushes and names a whole, verified transfer, and tells its sender. An
// entry of a send of several files with more to come waits to be flushed with others.
void listener::transfer_store(std::map<uint64_t, transfer>::iterator it, const std::string &head,
                              const std::string &place, const std::string &named_as)
{
    transfer &t = it->second;
    if ((t.entry_flags & manifest_more) != 0 && !t.out.is_stdout()) {
        if (flush_waiting_.empty())
            flush_since_ = now_seconds();
        flush_waiting_.push_back(flush_wait{std::move(t), head, place, named_as});
        transfers_.erase(it);
        if (flush_waiting_.size() >= flush_batch)
            flush_waiting();
        return;
    }
    flush_waiting(); // the entries before it are stored before it
    std::string where;
    if (stored_name(t, false, head + " verified" + place + named_as, &where))
        stored_tell(t, head, place, named_as, where);
    transfers_.erase(it);
}

bool listener::stored_name(transfer &t, bool flushed, const std::string &verified,
                           std::string *where)
{
    if ((t.entry_flags & manifest_directory) != 0)
        return directory_make(t, flushed, where);
    const auto failed = [&](const std::string &why) {
        line("%s", verified.c_str());
        not_stored_tell(t, why);
        return false;
    };
    const bool in_tree = t.place != nullptr;
    std::string base = in_tree ? t.leaf : o_.names ? safe_name(t.name) : "";
    if (base.empty())
        base = numbered_name(t.number);
    if (in_tree && !t.out.meta_set(t.mode, t.mtime)) {
        const int e = errno;
        return failed(std::string("cannot set its mode and time: ") + std::strerror(e));
    }
    const out_dir &dir = in_tree ? *t.place : dir_;
    std::string name;
    if (!t.out.store(dir, base, &name, !flushed)) {
        const int e = errno;
        return failed("cannot store it in " + dir.path + ": " + std::strerror(e));
    }
    *where = t.out.is_stdout() || name == "standard output" ? std::string("standard output")
                                                            : dir.path + "/" + name;
    return true;
}

void listener::stored_tell(transfer &t, const std::string &head, const std::string &place,
                           const std::string &named_as, const std::string &where)
{
    if ((t.entry_flags & manifest_directory) != 0) {
        const std::string from = addr_text(t.from), name = printable(t.name);
        if (t.place)
            line("directory %s from %s -> %s", name.c_str(), from.c_str(), where.c_str());
        else
            line("directory %s from %s: not kept without --names", name.c_str(), from.c_str());
    } else if (t.messages == 1) {
        line("%s verified -> %s%s", head.c_str(), where.c_str(), named_as.c_str());
    } else {
        line("%s verified%s%s", head.c_str(), place.c_str(), named_as.c_str());
        const double secs = now_seconds() - t.started;
        line("transfer %u from %s: %s in %s, %.3f s, %s/s, crc32 %08x verified -> %s%s", t.number,
             addr_text(t.from).c_str(), count_text(t.bytes, "byte").c_str(),
             count_text(t.messages, "message").c_str(), secs,
             bytes_text(static_cast<double>(t.bytes) / (secs > 0 ? secs : 1)).c_str(), t.crc,
             where.c_str(), named_as.c_str());
    }
    tell(t.from, t.id, status_kind::stored, where, &t);
    // A send of several entries counts once, with its last.
    if ((t.entry_flags & manifest_more) == 0)
        ++stored_;
    bar_end();
}

// unverified_got writes a message that came without a manifest to a file of its own.
void listener::unverified_got(received &r, const void *data)
{
    bar_end();
    if (data == nullptr && r.size != 0) {
        corrupt_seen_ = true;
        line("%s CORRUPT: the payload could not be restored", figures(r, 0).c_str());
        return;
    }
    const auto crc = static_cast<uint32_t>(crc32(0, static_cast<const Bytef *>(data), r.size));
    transfer t;
    t.from = r.from;
    std::string name;
    if (!output_open(t) || !t.out.write(data, r.size) ||
        !t.out.store(dir_, numbered_name(t.number), &name)) {
        const int e = errno;
        not_stored_seen_ = true;
        line("%s unverified (no manifest) NOT STORED: %s", figures(r, crc).c_str(),
             std::strerror(e));
        return;
    }
    line("%s unverified (no manifest) -> %s", figures(r, crc).c_str(),
         t.out.is_stdout() ? "standard output" : (dir_.path + "/" + name).c_str());
}

// corrupt reports the source's transfer (if any) as corrupt, tells its sender, drops it,
// and passes over the rest of it. id: the transfer's, when no transfer is open for it.
void listener::corrupt(const tarn_addr &from, const std::string &why, uint32_t id, bool have_id)
{
    corrupt_seen_ = true;
    bar_end();
    auto it = transfers_.find(source_key(from));
    if (it == transfers_.end()) {
        line("CORRUPT from %s: %s", addr_text(from).c_str(), why.c_str());
        if (have_id)
            tell(from, id, status_kind::corrupt, why);
        return;
    }
    transfer &t = it->second;
    passed_set(source_key(from), t.id, false, 0);
    line("transfer %u from %s%s CORRUPT: %s; %s", t.number, addr_text(from).c_str(),
         named(t).c_str(), why.c_str(), output_drop(t).c_str());
    tell(from, t.id, status_kind::corrupt, why, &t);
    transfers_.erase(it);
}

// not_stored fails a transfer that could not be written: its file goes, its sender is
// told, and the rest of it is passed over.
void listener::not_stored(std::map<uint64_t, transfer>::iterator it, const std::string &why)
{
    transfer &t = it->second;
    passed_set(source_key(t.from), t.id, t.have_next, t.have_next ? t.next.opcode : 0);
    not_stored_tell(t, why);
    transfers_.erase(it);
}

void listener::not_stored_tell(transfer &t, const std::string &why)
{
    not_stored_seen_ = true;
    bar_end();
    line("transfer %u from %s%s NOT STORED: %s; %s", t.number, addr_text(t.from).c_str(),
         named(t).c_str(), why.c_str(), output_drop(t).c_str());
    tell(t.from, t.id, status_kind::not_stored, why, &t);
}

} // namespace cli
