// Shared test harness of the library's tests.
#include "harness.h"

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "test_env.h"

namespace harness {

namespace {

// The list is built on first use and shared by the logger callback and the query functions below,
// so lines pile up across calls until trace_reset clears them.
std::vector<line> &captured()
{
    static std::vector<line> lines;
    return lines;
}

void capture(int32_t level, const char *text)
{
    captured().push_back({level, text});
}

// Reads this process's own ring file, whose name holds the pid. Text records go to texts when it
// is given, TARN records are returned, and other kinds are skipped. A file that cannot be opened
// gives an empty result, the same as one with no records.
std::vector<chron_record> history_records(std::vector<std::string> *texts)
{
    char path[512];
    std::snprintf(path, sizeof path, "%s/%u-%ld.ring", test_history_dir(), PLAIT_HIST_UUID,
                  static_cast<long>(getpid()));
    std::vector<chron_record> events;
    chron_reader *r = nullptr;
    if (chron_reader_open(path, &r) != 0)
        return events;
    chron_record rec;
    while (chron_reader_next(r, &rec) == 1) {
        if (rec.kind == CHRON_KIND_TEXT && texts != nullptr)
            texts->emplace_back(rec.text, rec.text_len);
        else if (rec.kind == CHRON_KIND_TARN)
            events.push_back(rec);
    }
    chron_reader_close(r);
    return events;
}

} // namespace

void trace_reset()
{
    // The logger is registered on the first call only, so nothing is captured before a test has
    // called this once.
    static bool registered = false;
    if (!registered) {
        plait_register_logger(capture);
        registered = true;
    }
    captured().clear();
}

// Returns the live list, not a copy: a later trace line or trace_reset invalidates iterators into
// it.
const std::vector<line> &traced()
{
    return captured();
}

std::vector<line> traced_starting(const std::string &prefix)
{
    std::vector<line> out;
    for (const line &l : captured())
        if (l.text.compare(0, prefix.size(), prefix) == 0)
            out.push_back(l);
    return out;
}

bool traced_has(int level, const std::string &text)
{
    for (const line &l : captured())
        if (l.level == level && l.text == text)
            return true;
    return false;
}

std::vector<std::string> history_texts()
{
    std::vector<std::string> texts;
    history_records(&texts);
    return texts;
}

std::vector<chron_record> history_events()
{
    return history_records(nullptr);
}

queue::queue(tarn_addr addr) : addr_(addr)
{
    int rc = tarn_open(addr, &q_);
    EXPECT_EQ(rc, 0) << "tarn_open " << addr.node << ":" << addr.sap;
}

queue::~queue()
{
    if (q_ >= 0)
        tarn_close(q_);
}

tarn_msg queue::recv(int timeout_ms) const
{
    // A failed receive is recorded without ending the test, and the caller then gets this zeroed
    // message.
    tarn_msg m{};
    EXPECT_EQ(tarn_recv(q_, &m, timeout_ms), 0) << "no message, errno " << tarn_errno_get(q_);
    return m;
}

// Takes a waiting message off the queue and drops it, so after a false result that message is
// gone.
bool queue::idle() const
{
    tarn_msg m{};
    if (tarn_recv(q_, &m, 0) != 0)
        return true;
    tarn_drop(q_, &m);
    return false;
}

std::vector<uint8_t> frag_bytes(const frag &f, uint32_t default_sap)
{
    size_t len = PLAIT_HDR_FIXED_LEN + f.ext.size() + f.data.size();
    std::vector<uint8_t> out(len);
    // A negative frag_size means the real data size. With 10 data bytes, -1 writes 10, while 99
    // writes 99 and still only 10 bytes follow.
    uint32_t words[7] = {static_cast<uint32_t>(f.frag_size >= 0 ? f.frag_size : f.data.size()),
                         f.frag_offset,
                         f.total_len,
                         f.total_frags,
                         f.flags,
                         f.relate_id,
                         f.src_sap != 0 ? f.src_sap : default_sap};
    for (int i = 0; i < 7; ++i) {
        uint32_t w = htonl(words[i]);
        std::memcpy(out.data() + 4 * i, &w, 4);
    }
    out[28] = f.is_last;
    out[29] = f.card_state;
    if (!f.ext.empty())
        std::memcpy(out.data() + PLAIT_HDR_FIXED_LEN, f.ext.data(), f.ext.size());
    if (!f.data.empty())
        std::memcpy(out.data() + PLAIT_HDR_FIXED_LEN + f.ext.size(), f.data.data(), f.data.size());
    // Cut last, so the header still declares the full sizes while the bytes end early.
    if (f.payload_cut >= 0)
        out.resize(static_cast<size_t>(f.payload_cut));
    return out;
}

int frag_post(tarn_q q, tarn_addr to, const frag &f, uint32_t *msg_id)
{
    std::vector<uint8_t> bytes = frag_bytes(f, tarn_sap_get(q));
    tarn_iovec iov{bytes.data(), static_cast<uint32_t>(bytes.size())};
    tarn_send_attrs attrs{};
    attrs.version = 1;
    attrs.iov = &iov;
    attrs.iov_count = 1;
    attrs.opc_ver = f.opc_ver;
    attrs.sync_event = f.sync_event;
    tarn_msg sent{};
    int rc = tarn_send(q, to, f.opc, 0, 0, &sent, nullptr, &attrs);
    // The id has to be read before the sent message is dropped; on a failed send *msg_id stays
    // untouched.
    if (rc >= 0 && msg_id != nullptr)
        *msg_id = tarn_msg_id_get(&sent);
    if (rc >= 0)
        tarn_drop(q, &sent);
    return rc;
}

tarn_msg frag_send(const queue &from, const queue &to, const frag &f, uint32_t *msg_id)
{
    EXPECT_GE(frag_post(from.q(), to.addr(), f, msg_id), 0)
        << "tarn_send errno " << tarn_errno_get(from.q());
    return to.recv();
}

std::vector<uint8_t> pattern(uint32_t len, uint32_t seed)
{
    std::vector<uint8_t> out(len);
    // A xorshift state of zero would stay zero; the added 1 makes seed 0 start at 1, whose first
    // byte is 0x21.
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < len; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

std::vector<frag> message_frags(uint32_t len, uint32_t chunk, uint32_t seed)
{
    std::vector<uint8_t> all = pattern(len, seed);
    // Rounds up: len 250 with chunk 100 gives 349 / 100 = 3 fragments, of 100, 100 and 50 bytes at
    // offsets 0, 100 and 200. A len of 0 still gives one empty fragment, and chunk must not be 0
    // otherwise.
    uint32_t count = len == 0 ? 1 : (len + chunk - 1) / chunk;
    std::vector<frag> out;
    for (uint32_t i = 0; i < count; ++i) {
        frag f;
        f.frag_offset = i * chunk;
        f.total_len = len;
        f.total_frags = count;
        f.is_last = i + 1 == count;
        uint32_t size = std::min(chunk, len - f.frag_offset);
        f.data.assign(all.begin() + f.frag_offset, all.begin() + f.frag_offset + size);
        out.push_back(std::move(f));
    }
    return out;
}

} // namespace harness
