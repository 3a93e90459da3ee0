// The fuzz targets' world: in-process queues, delivery of crafted fragments, and the
// checks that end every input.
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

#include <ordtab_test.h>
#include <tarn_test.h>

#include "mem/alloc.h"

// Loops over bytes that carry no decision of the input: coverage of them would only slow
// the fuzzer down.
#if defined(__clang__)
#define PLAIT_FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage"), noinline))
#else
#define PLAIT_FUZZ_NO_COVERAGE
#endif

namespace fuzz {

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLAIT_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PLAIT_FUZZ_ASAN 1
#endif

#if defined(PLAIT_FUZZ_ASAN)
extern "C" void *__asan_region_is_poisoned(void *beg, size_t size);
#endif

// False when p[0, n) runs outside its buffer: under AddressSanitizer asked of its shadow,
// a byte per eight (reading every byte cost the fuzzers a fifth of their time on large
// payloads), elsewhere by reading every byte, which a sanitizer or a fault would stop.
PLAIT_FUZZ_NO_COVERAGE bool bytes_touch(const uint8_t *p, uint32_t n)
{
#if defined(PLAIT_FUZZ_ASAN)
    return n == 0 || __asan_region_is_poisoned(const_cast<uint8_t *>(p), n) == nullptr;
#else
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += p[i];
    volatile uint32_t keep = sum;
    (void)keep;
    return true;
#endif
}

void failure_abort(const char *what)
{
    std::fprintf(stderr, "fuzz: broken rule: %s\n", what);
    std::abort();
}

failure_fn on_failure = failure_abort;

// Formats every trace line the library writes, and reads it whole.
void logger(int32_t, const char *text)
{
    volatile size_t n = std::strlen(text);
    (void)n;
}

// Message ids of the well-formed message that ends each input, apart from any id an
// input chooses for itself only by chance.
uint32_t wellformed_id = 0x7F000000u;

void buckets_drop()
{
    for (;;) {
        uint32_t n = ordtab_size(&plait_table);
        if (n == 0)
            return;
        auto *b = static_cast<plait_bucket *>(ordtab_find_nth_obj(&plait_table, 1));
        if (!expect(b != nullptr && b->num_frags != 0, "a bucket without messages in the table"))
            return;
        plait_drop(b->tarn_q, &b->msg_refs[b->num_frags - 1]);
        if (!expect(ordtab_size(&plait_table) < n, "plait_drop left its bucket in the table"))
            return;
    }
}

void wellformed_check(world &w)
{
    const uint32_t id = ++wellformed_id;
    bytes all = pattern(3000, id);
    origin o;
    o.src = tarn_addr{0x48u, 300};
    frag f;
    f.total_len = 3000;
    f.total_frags = 2;
    f.is_last = 0;
    f.src_sap = o.src.sap;
    f.data.assign(all.begin(), all.begin() + 2000);
    f.frag_size = 2000;
    tarn_msg first{}, last{};
    o.msg_id = id;
    if (!deliver(w, o, frag_payload(f), &first))
        return;
    expect(gather_checked(w, &first) == PLAIT_ERR_INCOMPLETE, "well-formed first fragment");
    f.frag_offset = 2000;
    f.frag_size = 1000;
    f.relate_id = id;
    f.is_last = 1;
    f.data.assign(all.begin() + 2000, all.end());
    o.msg_id = id + 0x100000u;
    if (!deliver(w, o, frag_payload(f), &last))
        return;
    if (!expect(gather_checked(w, &last) == PLAIT_OK, "well-formed message did not complete"))
        return;
    const auto *p = static_cast<const uint8_t *>(plait_payload_get(w.rx, &last));
    expect(plait_payload_size(w.rx, &last) == 3000, "well-formed message size");
    expect(p != nullptr && std::memcmp(p, all.data(), all.size()) == 0,
           "well-formed message bytes differ");
    expect(plait_msg_id_get(w.rx, &last) == o.msg_id, "well-formed message id");
    expect(plait_relate_id_get(w.rx, &last) == id, "well-formed relate id");
    expect(plait_drop(w.rx, &last) == 0, "well-formed message drop");
}

} // namespace

void failure_handler_set(failure_fn fn)
{
    on_failure = fn != nullptr ? fn : failure_abort;
}

bool expect(bool ok, const char *what)
{
    if (!ok)
        on_failure(what);
    return ok;
}

world &begin()
{
    static world w;
    static bool opened = false;
    if (!opened) {
        opened = true;
        // Linked from an archive, the start-up on load may not be in the program.
        expect(plait_init() == PLAIT_OK, "the library starts");
        tarn_domain_set("mem:fuzz");
        expect(tarn_open(rx_addr, &w.rx) == 0, "receiver queue opens");
        expect(tarn_open(tx_addr, &w.tx) == 0, "sender queue opens");
        // No history files: the trace lines still go through the formatter.
        plait_options_set(logger, 0);
        w.blocks = plait::testing::alloc_live();
    }
    tarn_fault_clear_all();
    ordtab_fault_clear_all();
    plait::testing::alloc_fault_set(0, false);
    src_act_node = 0;
    src_std_node = 0;
    tarn_state_set(w.rx, 0);
    tarn_state_set(w.tx, 0);
    return w;
}

void inbox_drain(tarn_q q)
{
    tarn_msg m;
    while (tarn_recv(q, &m, 0) == 0)
        tarn_drop(q, &m);
}

void end(world &w)
{
    tarn_fault_clear_all();
    ordtab_fault_clear_all();
    plait::testing::alloc_fault_set(0, false);
    buckets_drop();
    inbox_drain(w.rx);
    inbox_drain(w.tx);
    expect(tarn_live_count(w.rx) == 0, "the receiver still holds messages");
    expect(tarn_live_count(w.tx) == 0, "the sender still holds records");
    expect(plait::testing::alloc_live() == w.blocks, "library blocks leaked");
    wellformed_check(w);
    expect(ordtab_size(&plait_table) == 0, "table not empty after the well-formed message");
    expect(tarn_live_count(w.rx) == 0, "the well-formed message is still held");
    expect(plait::testing::alloc_live() == w.blocks, "the well-formed message leaked");
}

bytes frag_payload(const frag &f)
{
    bytes out(PLAIT_HDR_FIXED_LEN + f.ext.size() + f.data.size());
    const uint32_t words[7] = {f.frag_size, f.frag_offset, f.total_len, f.total_frags,
                               f.flags,     f.relate_id,   f.src_sap};
    for (int i = 0; i < 7; ++i) {
        uint32_t v = htonl(words[i]);
        std::memcpy(out.data() + 4 * i, &v, 4);
    }
    out[28] = f.is_last;
    out[29] = f.card_state;
    out[30] = f.reserved[0];
    out[31] = f.reserved[1];
    if (!f.ext.empty())
        std::memcpy(out.data() + PLAIT_HDR_FIXED_LEN, f.ext.data(), f.ext.size());
    if (!f.data.empty())
        std::memcpy(out.data() + PLAIT_HDR_FIXED_LEN + f.ext.size(), f.data.data(), f.data.size());
    if (f.cut >= 0 && static_cast<size_t>(f.cut) < out.size())
        out.resize(static_cast<size_t>(f.cut));
    return out;
}

bool deliver(world &w, const origin &o, const bytes &payload, tarn_msg *m)
{
    // A reject the library sent to a source that is the receiver itself waits there.
    inbox_drain(w.rx);
    tarn_wire_hdr h{};
    h.msg_type = TARN_MSG_DATA;
    h.opc_ver = o.opc_ver;
    h.opc = o.opc;
    h.msg_id = o.msg_id != 0 ? o.msg_id : 1;
    h.rr_token = o.rr_token;
    h.sync_event = o.sync_event;
    h.src_node = o.src.node;
    h.src_sap = o.src.sap;
    const uint32_t len = static_cast<uint32_t>(payload.size());
    if (!expect(tarn_test_inject(w.rx, &h, payload.empty() ? nullptr : payload.data(), len) == 0,
                "the transport refused an injected message"))
        return false;
    return expect(tarn_recv(w.rx, m, 0) == 0, "an injected message did not arrive");
}

void faults_clear()
{
    tarn_fault_clear_all();
    ordtab_fault_clear_all();
    plait::testing::alloc_fault_set(0, false);
}

uint32_t gather_checked(world &w, tarn_msg *m, uint32_t *user)
{
    const uint32_t rc = plait_gather(w.rx, m, user);
    // Faults armed for this call end with it, so that the checks below see the truth.
    faults_clear();
    if (rc != PLAIT_OK && rc != PLAIT_ERR_INCOMPLETE)
        expect(tarn_drop(w.rx, m) == 0, "a refused message was not left to the caller");
    return rc;
}

void access_checked(world &w, tarn_msg *m)
{
    const auto *p = static_cast<const uint8_t *>(plait_payload_get(w.rx, m));
    const uint32_t n = plait_payload_size(w.rx, m);
    if (p != nullptr) {
        expect(bytes_touch(p, n), "the payload runs outside its buffer");
        expect(plait_payload_get(w.rx, m) == p, "a second payload_get gave another copy");
        expect(plait_payload_size(w.rx, m) == n, "a second payload_size differs");
    }
    plait_relate_id_get(w.rx, m);
    plait_msg_id_get(w.rx, m);
}

// The bytes carry no decision of the input: they are filled whole words or runs at a
// time.
PLAIT_FUZZ_NO_COVERAGE bytes pattern(uint32_t len, uint32_t seed)
{
    bytes out(len);
    uint64_t x = (seed + 1) * 0x9E3779B97F4A7C15ull;
    uint8_t *p = out.data();
    uint32_t i = 0;
    for (; len - i >= 8; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        __builtin_memcpy(p + i, &x, 8);
    }
    for (; i < len; ++i)
        p[i] = static_cast<uint8_t>(x >>= 8);
    return out;
}

PLAIT_FUZZ_NO_COVERAGE bytes repeat(const bytes &run, uint32_t len)
{
    bytes out(len);
    if (run.empty() || len == 0)
        return out;
    size_t filled = run.size() < len ? run.size() : len;
    std::memcpy(out.data(), run.data(), filled);
    // Doubling copies: the filled part is always whole runs.
    while (filled < len) {
        size_t n = filled < len - filled ? filled : len - filled;
        std::memcpy(out.data() + filled, out.data(), n);
        filled += n;
    }
    return out;
}

} // namespace fuzz
