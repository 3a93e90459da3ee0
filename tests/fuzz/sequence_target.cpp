// Fuzz target: a series of crafted fragments and calls on the receiving side.
//
// One input is a list of operations: plan a message and send its fragments (in any
// order, any of them mutated), send a fragment of raw header words, deliver an earlier
// fragment again, read a message through the four accessors, drop one, purge with one,
// change the card state or the receiver's next local id, and make the next gathering
// meet an allocation, table or transport failure. Sources, message ids, rr tokens and
// sync events are chosen by the input (the in-process transport delivers any of them).
// Every call must keep the ownership rule; after the input every bucket is dropped,
// nothing is held or allocated, and a well-formed message still reassembles.
//
// The library allocates a first fragment's declared sizes as they are declared, so the
// harness holds a first fragment's total_len to 256 KiB (more than two whole fragments)
// and total_frags to 4096, and the table to 64 buckets: every first fragment walks the
// table, and inputs that filled it with hundreds of buckets ran for half a second while
// exercising nothing that 64 do not.
#include <tarn_test.h>

#include <ordtab_test.h>

#include "fuzz_support.h"
#include "mem/alloc.h"

namespace {

using fuzz::bytes;
using fuzz::frag;
using fuzz::origin;

constexpr uint32_t max_declared_len = 1u << 18;
constexpr uint32_t max_declared_frags = 1u << 12;
constexpr uint32_t max_buckets = 64;
constexpr size_t max_held = 64;
constexpr size_t max_sent = 32;

// Sources the input picks from, besides raw addresses: two ZEL numbers on the low-node
// form, two on the top-byte form, the receiver itself, and SAPs shared between nodes.
constexpr tarn_addr sources[8] = {{0x40u, 200},       {0x44u, 200},       {0x40u, 201},
                                  {0x02000000u, 200}, {0x02010000u, 200}, {0x02000000u, 201},
                                  fuzz::rx_addr,      {0x80u, 200}};

// A message planned by the input: its fragments follow with the right headers unless
// mutated.
struct plan {
    bool set = false;
    uint32_t len = 0;
    uint32_t chunk = 1;
    uint32_t frags = 1;
    uint32_t seed = 0;
    uint32_t flags = 0;
    uint32_t first_id = 0;
    uint32_t relate = 0;
    origin o;
    bytes all; // the message's bytes
};

struct state {
    fuzz::world *w;
    fuzz::reader r;
    plan p;
    uint32_t next_id = 1000;
    std::vector<tarn_msg> held;                 // records the library absorbed
    std::vector<std::pair<origin, bytes>> sent; // fragments delivered, for repeats
    uint32_t top_local_id = 0;                  // the highest local id received
};

tarn_addr source_pick(fuzz::reader &r)
{
    uint8_t sel = r.u8();
    if (sel < 224)
        return sources[sel % 8];
    tarn_addr a{r.u32(), r.u16()};
    if (a.node == TARN_NODE_REPLY)
        a.node = 1;
    return a;
}

uint32_t id_pick(state &s)
{
    uint8_t sel = s.r.u8();
    if (sel < 200)
        return ++s.next_id;
    if (sel < 230)
        return s.next_id; // the last one again
    uint32_t v = s.r.u32();
    return v != 0 ? v : 1;
}

// A first fragment's declared sizes, held to what an input can afford.
void declared_clamp(frag &f)
{
    if (f.frag_offset != 0)
        return;
    if (f.total_len > max_declared_len)
        f.total_len %= max_declared_len + 1;
    if (f.total_frags > max_declared_frags)
        f.total_frags %= max_declared_frags + 1;
}

// Arms one failure for the next gathering, as the input says. The transport's calls fail
// only where a failure is what they report (a nonzero result, null, -1): a call that
// answers "success" with a wrong value, or a value accessor whose failure looks like a
// value, would be a transport that lies, and the table keys would stop agreeing.
void fault_arm(fuzz::reader &r)
{
    static const tarn_fault_op checked[] = {TARN_FAULT_SADDR_GET, TARN_FAULT_PAYLOAD_GET,
                                            TARN_FAULT_RESPOND_REJECT, TARN_FAULT_GET_STATE};
    const uint8_t kind = r.u8();
    const uint32_t nth = 1 + r.u8() % 8;
    switch (kind % 4) {
    case 0:
    case 1:
        plait::testing::alloc_fault_set(nth, (kind & 0x10) != 0);
        break;
    case 2:
        tarn_fault_arm(checked[r.u8() % 4], nth, -1, EINVAL);
        break;
    default:
        if (kind & 0x40)
            ordtab_fault_set(ORDTAB_FAULT_ALLOC, nth, 0);
        else
            ordtab_fault_set(ORDTAB_FAULT_ADD, nth,
                             kind & 0x20 ? ORDTAB_ERR_EXISTS : ORDTAB_ERR_NOMEM);
        break;
    }
}

void local_id_note(state &s, const tarn_msg &m)
{
    const uint32_t id = tarn_msg_local_id(&m);
    // After the wrap ids start again at 1: the top is where they stand now.
    if (id > s.top_local_id || s.top_local_id >= 0xFFFFFFF0u)
        s.top_local_id = id;
}

// Delivers the fragment and gathers it; absorbed records are kept for later calls.
void fragment_run(state &s, const origin &o, frag f)
{
    declared_clamp(f);
    // A fragment not gathered takes the failure armed for it along: it must not hit a
    // later call that is not checked for it.
    if (f.frag_offset == 0 && ordtab_size(&plait_table) >= max_buckets) {
        fuzz::faults_clear();
        return;
    }
    bytes payload = fuzz::frag_payload(f);
    if (s.sent.size() < max_sent)
        s.sent.emplace_back(o, payload);
    tarn_msg m{};
    if (!fuzz::deliver(*s.w, o, payload, &m))
        return;
    local_id_note(s, m);
    uint32_t user = 0x5A5A0000u | s.r.u8();
    const uint32_t rc = fuzz::gather_checked(*s.w, &m, s.r.u8() & 1 ? &user : nullptr);
    if ((rc == PLAIT_OK || rc == PLAIT_ERR_INCOMPLETE) && s.held.size() < max_held)
        s.held.push_back(m);
    if (rc == PLAIT_OK && s.r.u8() & 1)
        fuzz::access_checked(*s.w, &m);
}

void plan_make(state &s)
{
    plan &p = s.p;
    p.set = true;
    p.len = s.r.u16() % 6000;
    p.chunk = 1 + s.r.u16() % 2500;
    p.frags = p.len == 0 ? 1 : (p.len + p.chunk - 1) / p.chunk;
    p.seed = s.r.u8();
    p.flags = s.r.u8() < 32 ? PLAIT_FLAG_COMPRESSED : 0;
    p.o.src = source_pick(s.r);
    p.o.sync_event = s.r.u8() % 3;
    p.o.rr_token = s.r.u8() < 16 ? s.r.u32() : 0;
    p.first_id = ++s.next_id;
    p.relate = p.o.rr_token != 0 ? p.o.rr_token : p.first_id;
    p.all = fuzz::pattern(p.len, p.seed);
}

// Fragment i of the plan, mutated as the input says.
void plan_fragment(state &s)
{
    if (!s.p.set)
        plan_make(s);
    const plan &p = s.p;
    fuzz::reader &r = s.r;
    const uint32_t i = r.u8() % (p.frags + 1);
    frag f;
    f.frag_offset = i * p.chunk;
    f.total_len = p.len;
    f.total_frags = p.frags;
    f.flags = p.flags;
    f.relate_id = i == 0 ? 0 : p.relate;
    f.src_sap = p.o.src.sap;
    f.is_last = i + 1 == p.frags;
    const bytes &all = p.all;
    if (f.frag_offset < p.len) {
        uint32_t size = p.chunk < p.len - f.frag_offset ? p.chunk : p.len - f.frag_offset;
        f.data.assign(all.begin() + f.frag_offset, all.begin() + f.frag_offset + size);
    }
    f.frag_size = static_cast<uint32_t>(f.data.size());
    switch (r.u8() % 12) {
    case 0: {
        uint32_t *words[7] = {&f.frag_size, &f.frag_offset, &f.total_len, &f.total_frags,
                              &f.flags,     &f.relate_id,   &f.src_sap};
        *words[r.u8() % 7] = r.u32();
        break;
    }
    case 1:
        f.is_last = r.u8();
        break;
    case 2:
        f.cut = r.u16() % (PLAIT_HDR_LEN + f.data.size() + 1);
        break;
    case 3:
        f.frag_size += static_cast<int8_t>(r.u8());
        break;
    case 4:
        f.ext = r.take(r.u8() % 16);
        break;
    case 5:
        f.card_state = r.u8() % 5;
        break;
    case 6:
        f.frag_offset += static_cast<int8_t>(r.u8());
        break;
    case 7:
        f.reserved[0] = r.u8();
        break;
    default:
        break;
    }
    origin o = p.o;
    o.msg_id = i == 0 ? p.first_id : id_pick(s);
    fragment_run(s, o, f);
}

// A fragment of raw header words and data from the input.
void raw_fragment(state &s)
{
    fuzz::reader &r = s.r;
    frag f;
    f.frag_size = r.u32();
    f.frag_offset = r.u8() < 128 ? 0 : r.u32();
    f.total_len = r.u32();
    f.total_frags = r.u32();
    f.flags = r.u8();
    f.relate_id = r.u32();
    f.src_sap = r.u16();
    f.is_last = r.u8();
    f.card_state = r.u8();
    if (r.u8() < 32)
        f.ext = r.take(r.u8() % 24);
    f.data = r.take(r.u16() % 600);
    if (r.u8() < 16)
        f.cut = r.u16() % 700;
    origin o;
    o.src = source_pick(r);
    o.msg_id = id_pick(s);
    o.rr_token = r.u8() < 32 ? r.u32() : 0;
    o.sync_event = r.u8() % 4;
    o.opc_ver = r.u8() < 240 ? PLAIT_OPC_VER_MARK | (r.u8() & 0xF7) : r.u8();
    // Mostly the transport's SAP, which a first fragment must name to be taken.
    if (r.u8() < 192)
        f.src_sap = o.src.sap;
    fragment_run(s, o, f);
}

// Moves the receiver's next local id: near the wrap to 0 while the input holds no record,
// else only forward. An id that came round again while an older record with it is still
// referenced would make that record name the new message (a queue needs 2^32 messages for
// that), and the input would then release messages it does not hold.
void local_id_jump(state &s)
{
    uint32_t next = 0;
    if (s.held.empty() && ordtab_size(&plait_table) == 0 && s.sent.empty())
        next = 0xFFFFFFF0u + s.r.u8() % 16;
    else if (s.top_local_id < 0xFFF00000u)
        next = s.top_local_id + 1 + s.r.u16();
    else
        return;
    tarn_test_local_id_next_set(s.w->rx, next);
}

tarn_msg *held_pick(state &s)
{
    if (s.held.empty())
        return nullptr;
    return &s.held[s.r.u8() % s.held.size()];
}

} // namespace

extern "C" int plait_fuzz_sequence(const uint8_t *data, size_t size)
{
    state s{&fuzz::begin(), fuzz::reader(data, size), {}, 1000, {}, {}, 0};
    fuzz::world &w = *s.w;
    while (!s.r.empty()) {
        switch (s.r.u8() % 12) {
        case 0:
            plan_make(s);
            break;
        case 1:
        case 2:
        case 3:
            plan_fragment(s);
            break;
        case 4:
            raw_fragment(s);
            break;
        case 5:
            if (!s.sent.empty() && ordtab_size(&plait_table) < max_buckets) {
                auto &[o, payload] = s.sent[s.r.u8() % s.sent.size()];
                tarn_msg m{};
                if (fuzz::deliver(w, o, payload, &m)) {
                    local_id_note(s, m);
                    uint32_t rc = fuzz::gather_checked(w, &m);
                    if ((rc == PLAIT_OK || rc == PLAIT_ERR_INCOMPLETE) && s.held.size() < max_held)
                        s.held.push_back(m);
                }
            }
            break;
        case 6:
            if (tarn_msg *m = held_pick(s))
                fuzz::access_checked(w, m);
            break;
        case 7:
            if (tarn_msg *m = held_pick(s))
                plait_drop(w.rx, m);
            break;
        case 8:
            if (tarn_msg *m = held_pick(s))
                plait_free_incomplete_msgs(w.rx, m);
            break;
        case 9:
            tarn_state_set(w.rx, s.r.u8() % 10);
            plait_card_state_get(w.rx);
            plait_update_global_nodes(source_pick(s.r), s.r.u8() % 4);
            break;
        case 10:
            local_id_jump(s);
            break;
        default:
            fault_arm(s.r);
            plan_fragment(s);
            break;
        }
    }
    fuzz::end(w);
    return 0;
}
