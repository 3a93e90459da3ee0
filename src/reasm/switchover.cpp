// Switchover clean-up: the sender's card state, the nodes last seen active and standby,
// and the purge of incomplete messages that a new first fragment makes stale.
#include <iterator>

#include "frame/probes.h"
#include "frame/trace_lines.h"
#include "reasm/key.h"
#include "reasm/loss.h"
#include "reasm/stale_index.h"
#include "reasm/table.h"
#include "wire/hdr.h"

namespace {

// The card state of each transport HA state from 0 up; every later state gives none.
constexpr uint32_t card_of_ha_state[] = {
    PLAIT_CARD_NONE,   PLAIT_CARD_NONE,    PLAIT_CARD_OTHER,
    PLAIT_CARD_NONE,   PLAIT_CARD_STANDBY, PLAIT_CARD_ACTIVE,
    PLAIT_CARD_ACTIVE, PLAIT_CARD_STANDBY, PLAIT_CARD_STANDBY,
};

// The card state of a transport HA state.
uint32_t card_state_of(uint32_t state)
{
    return state < std::size(card_of_ha_state) ? card_of_ha_state[state] : PLAIT_CARD_NONE;
}

// What a new first fragment is compared with.
struct first_frag {
    tarn_q q;
    tarn_addr saddr;
    uint32_t zel;
    uint32_t sync_event;
    uint8_t card_state;
};

// A role rule holds for every bucket of the new fragment's SAP and ZEL number when the
// role came from a node other than the one recorded for it; known before any visit.
bool role_moved(const first_frag &f)
{
    if (f.card_state == PLAIT_CARD_ACTIVE)
        return src_act_node != 0 && f.saddr.node != src_act_node;
    if (f.card_state == PLAIT_CARD_STANDBY)
        return src_std_node != 0 && f.saddr.node != src_std_node;
    return false;
}

enum class stale { no, same_sender, old_active, old_standby };

// The first rule that makes b stale. Every rule wants an incomplete bucket of the same
// source SAP and ZEL number.
stale stale_rule(const plait_bucket *b, const first_frag &f)
{
    if (b->complete != 0 || b->src_sap != f.saddr.sap || b->zel != f.zel)
        return stale::no;
    if (b->src_node == f.saddr.node && b->tarn_q == f.q && b->sync_event == f.sync_event)
        return stale::same_sender;
    if (!role_moved(f))
        return stale::no;
    return f.card_state == PLAIT_CARD_ACTIVE ? stale::old_active : stale::old_standby;
}

// What a first fragment is compared with; false when it has no payload or source address.
bool first_frag_of(tarn_q q, tarn_msg *msg, first_frag *f)
{
    const plait::msg_view m(msg);
    const uint8_t *payload;
    *f = first_frag{q, {}, 0, 0, 0};
    if (plait::msg_hdr_source(m, &payload, &f->saddr) != PLAIT_OK)
        return false;
    f->zel = plait::zel_of(f->saddr.node);
    f->sync_event = m.sync_event();
    f->card_state = plait::hdr_byte_read(payload, plait::hdr_off_card_state);
    return true;
}

// Releases b when a rule makes it stale, with that rule's line.
void purge_visit(plait_bucket *b, const first_frag &f)
{
    if (b->num_frags == 0)
        return;
    uint32_t reason = plait::loss_none;
    switch (stale_rule(b, f)) {
    case stale::no:
        return;
    case stale::same_sender:
        plait::trace(LINE_PURGE_SAME);
        reason = PLAIT_LOSS_SENDER_RESTARTED;
        break;
    case stale::old_active:
        plait::trace(LINE_PURGE_ACTIVE);
        reason = PLAIT_LOSS_OLD_ACTIVE;
        break;
    case stale::old_standby:
        plait::trace(LINE_PURGE_STANDBY);
        reason = PLAIT_LOSS_OLD_STANDBY;
        break;
    }
    PLAIT_PROBE4(purge, reason, b->relate_id, b->src_node, b->src_sap);
    // Released whole on the queue it was gathered on, with its own records: the
    // failover rules match buckets of any queue, which a lookup on q would miss.
    plait::bucket_release(b, reason);
}

// Every bucket of the table, from the last position down: a release removes the bucket
// being visited and leaves the positions still to come where they are.
void purge_walk(const first_frag &f)
{
    for (uint32_t pos = ordtab_size(&plait_table); pos >= 1; --pos) {
        auto *b = static_cast<plait_bucket *>(ordtab_find_nth_obj(&plait_table, pos));
        if (b != nullptr)
            purge_visit(b, f);
    }
}

// Only the buckets a rule can hold for, in the walk's order: every incomplete bucket of
// the SAP and ZEL number when a role moved, else the sender's own.
void purge_indexed(const first_frag &f)
{
    plait::stale_cursor c =
        role_moved(f)
            ? plait::stale_cursor::of_group(f.saddr.sap, f.zel)
            : plait::stale_cursor::of_sender(f.saddr.sap, f.zel, f.saddr.node, f.q, f.sync_event);
    for (plait::bucket_rec *r = c.next(); r != nullptr; r = c.next())
        purge_visit(&r->pub, f);
}

} // namespace

extern "C" uint32_t plait_card_state_get(tarn_q q) noexcept
{
    uint32_t state = 0;
    if (tarn_get_state(q, &state) != 0) {
        plait::trace(LINE_STATE_FAILED);
        return PLAIT_CARD_NONE;
    }
    plait::trace(LINE_STATE, static_cast<int>(state));
    return card_state_of(state);
}

extern "C" void plait_update_global_nodes(tarn_addr addr, uint8_t card_state) noexcept
{
    if (card_state == PLAIT_CARD_ACTIVE)
        src_act_node = addr.node;
    else if (card_state == PLAIT_CARD_STANDBY)
        src_std_node = addr.node;
}

extern "C" void plait_free_incomplete_msgs(tarn_q q, tarn_msg *msg) noexcept
{
    first_frag f;
    if (!first_frag_of(q, msg, &f))
        return;
    if (plait::table_is_own())
        purge_indexed(f);
    else
        purge_walk(f);
}

namespace plait::testing {

void purge_by_walk(tarn_q q, tarn_msg *msg) noexcept
{
    first_frag f;
    if (first_frag_of(q, msg, &f))
        purge_walk(f);
}

} // namespace plait::testing
