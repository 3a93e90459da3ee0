// Failure sweeps: a scenario runs again and again with its Nth allocation (or Nth call of
// a transport operation) failing, N = 1, 2, ... until it completes without reaching the
// fault. Each scenario is a list of steps; the first step that meets the fault must give
// the result and the trace line named for that point, every later step one of its
// documented results, and after the clean-up nothing may be held, left in the table or
// allocated. Then the scenario must pass untouched: the library works normally again.
//
// The scenarios run on in-process queues, whose transport delivers any source address,
// so that one process plays every sender.
#ifndef PLAIT_SWEEP_FIXTURE_H
#define PLAIT_SWEEP_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <ordtab_test.h>
#include <tarn_test.h>

#include "fuzz_support.h"
#include "harness.h"
#include "mem/alloc.h"
#include "reasm/bucket.h"

using fuzz::bytes;

// What one step of a scenario gave.
struct step_result {
    uint32_t rc = PLAIT_OK;
    bool failed = false; // the step did not do what the scenario asked of it
    char kind = 'g';     // 's' a send, 'g' a gathering, 'r' reading and dropping
};

// A failure point of a scenario: the step that meets the fault, its result, and the
// line it traces (null: none).
struct point {
    size_t step;
    uint32_t rc;
    const char *line;
};

class Sweep : public ::testing::Test {
  protected:
    static constexpr tarn_addr rx_addr{0x01000000u, 100};
    static constexpr tarn_addr tx_addr{0x40u, 200};

    void SetUp() override
    {
        ASSERT_EQ(tarn_domain_set("mem:sweep"), 0);
        ASSERT_EQ(tarn_open(rx_addr, &rx), 0);
        ASSERT_EQ(tarn_open(tx_addr, &tx), 0);
        harness::trace_reset();
        blocks_ = plait::testing::alloc_live();
    }

    void TearDown() override
    {
        clean_up();
        tarn_close(rx);
        tarn_close(tx);
        tarn_domain_set(nullptr);
    }

    // Releases everything a run left: faults, buckets, records, queued messages; then
    // checks that nothing is held or allocated.
    void clean_up()
    {
        tarn_fault_clear_all();
        ordtab_fault_clear_all();
        plait::testing::alloc_fault_set(0, false);
        for (uint32_t n = ordtab_size(&plait_table); n != 0; n = ordtab_size(&plait_table)) {
            auto *b = static_cast<plait_bucket *>(ordtab_find_nth_obj(&plait_table, 1));
            EXPECT_NE(b->num_frags, 0u) << "a bucket without messages";
            if (b->num_frags != 0)
                plait_drop(b->tarn_q, &b->msg_refs[b->num_frags - 1]);
            if (ordtab_size(&plait_table) < n)
                continue;
            // Taken out by hand, so that one broken run does not spoil the next.
            ADD_FAILURE() << "a bucket that plait_drop cannot find";
            plait_bucket_key key = plait::bucket_key_of(b);
            ordtab_remove(&plait_table, &key);
            plait::bucket_free(plait::rec_of(b));
        }
        for (tarn_msg &m : records)
            if (tarn_drop(rx, &m) != 0)
                tarn_drop(tx, &m);
        records.clear();
        fuzz::inbox_drain(rx);
        fuzz::inbox_drain(tx);
        src_act_node = src_std_node = 0;
        EXPECT_EQ(tarn_live_count(rx), 0u) << "the receiver still holds messages";
        EXPECT_EQ(tarn_live_count(tx), 0u) << "the sender still holds records";
        EXPECT_EQ(plait::testing::alloc_live(), blocks_) << "library blocks leaked";
    }

    // Delivers f to the receiver as sent from o; the received record is kept for the
    // clean-up.
    tarn_msg deliver(const fuzz::origin &o, fuzz::frag f)
    {
        if (f.src_sap == 0)
            f.src_sap = o.src.sap;
        bytes payload = fuzz::frag_payload(f);
        tarn_wire_hdr h{};
        h.msg_type = TARN_MSG_DATA;
        h.opc_ver = o.opc_ver;
        h.opc = o.opc;
        h.msg_id = o.msg_id;
        h.rr_token = o.rr_token;
        h.sync_event = o.sync_event;
        h.src_node = o.src.node;
        h.src_sap = o.src.sap;
        tarn_msg m{};
        EXPECT_EQ(tarn_test_inject(rx, &h, payload.data(), static_cast<uint32_t>(payload.size())),
                  0);
        EXPECT_EQ(tarn_recv(rx, &m, 0), 0);
        records.push_back(m);
        return m;
    }

    // A message of len bytes from o cut into fragments of chunk bytes, ids from o.msg_id.
    std::vector<std::pair<fuzz::origin, fuzz::frag>> message(fuzz::origin o, const bytes &all,
                                                             uint32_t chunk, uint32_t flags = 0,
                                                             uint8_t card_state = 0)
    {
        const uint32_t len = static_cast<uint32_t>(all.size());
        const uint32_t count = len == 0 ? 1 : (len + chunk - 1) / chunk;
        const uint32_t relate = o.msg_id;
        std::vector<std::pair<fuzz::origin, fuzz::frag>> out;
        for (uint32_t i = 0; i < count; ++i) {
            fuzz::frag f;
            f.frag_offset = i * chunk;
            f.total_len = len;
            f.total_frags = count;
            f.flags = flags;
            f.relate_id = i == 0 ? 0 : relate;
            f.is_last = i + 1 == count;
            f.card_state = card_state;
            const uint32_t size = std::min(chunk, len - f.frag_offset);
            f.data.assign(all.begin() + f.frag_offset, all.begin() + f.frag_offset + size);
            f.frag_size = size;
            out.emplace_back(o, f);
            ++o.msg_id;
        }
        return out;
    }

    // Gathers a delivered fragment; a refused one stays the caller's (released in the
    // clean-up). Expected: PLAIT_OK for the last fragment, else PLAIT_ERR_INCOMPLETE.
    step_result gather(tarn_msg m, bool last)
    {
        step_result r;
        r.rc = plait_gather(rx, &m, nullptr);
        r.failed = r.rc != (last ? PLAIT_OK : PLAIT_ERR_INCOMPLETE);
        return r;
    }

    // Reads the completed message m (its size first when size_first is set) and compares
    // it with want, then drops it.
    step_result read_and_drop(tarn_msg m, const bytes &want)
    {
        step_result r;
        r.kind = 'r';
        const uint32_t n_first = size_first ? plait_payload_size(rx, &m) : 0;
        const auto *p = static_cast<const uint8_t *>(plait_payload_get(rx, &m));
        const uint32_t n = size_first ? n_first : plait_payload_size(rx, &m);
        r.failed = p == nullptr || n != want.size() || std::memcmp(p, want.data(), n) != 0;
        if (p == nullptr || (n == 0 && !want.empty()))
            r.rc = PLAIT_ERR_NO_PAYLOAD; // what the application sees: no payload
        if (uint32_t d = plait_drop(rx, &m); d != PLAIT_OK) {
            r.failed = true;
            r.rc = d;
        }
        return r;
    }

    // Gathers the fragments in order; reads and drops the message once it completes.
    std::vector<step_result> receive(const std::vector<std::pair<fuzz::origin, fuzz::frag>> &frags,
                                     const bytes &want, std::vector<step_result> steps = {})
    {
        step_result last;
        tarn_msg m{};
        for (size_t i = 0; i < frags.size(); ++i) {
            m = deliver(frags[i].first, frags[i].second);
            last = gather(m, i + 1 == frags.size());
            steps.push_back(last);
        }
        if (last.rc == PLAIT_OK)
            steps.push_back(read_and_drop(m, want));
        return steps;
    }

    // Sends pieces from tx and gathers what arrives: step 0 is the send. The send uses the
    // caller's record when rec is given (released here after a successful send).
    std::vector<step_result> send_receive(const std::vector<bytes> &pieces, bool compressed,
                                          tarn_msg *rec = nullptr)
    {
        std::vector<plait_iovec> iov;
        bytes want;
        for (const bytes &p : pieces) {
            iov.push_back({const_cast<uint8_t *>(p.data()), static_cast<uint32_t>(p.size())});
            want.insert(want.end(), p.begin(), p.end());
        }
        step_result sent;
        sent.kind = 's';
        const uint32_t count = static_cast<uint32_t>(iov.size());
        sent.rc = compressed
                      ? plait_send_compressed(tx, rx_addr, 7, iov.data(), count, rec, nullptr)
                      : plait_send(tx, rx_addr, 7, iov.data(), count, rec, nullptr);
        sent.failed = sent.rc != PLAIT_OK;
        if (rec != nullptr)
            records.push_back(*rec); // the caller's: released in the clean-up
        std::vector<step_result> steps{sent};
        std::vector<tarn_msg> got;
        tarn_msg m;
        while (tarn_recv(rx, &m, 0) == 0) {
            records.push_back(m);
            got.push_back(m);
        }
        step_result last;
        for (size_t i = 0; i < got.size(); ++i) {
            last = gather(got[i], i + 1 == got.size());
            steps.push_back(last);
        }
        if (!got.empty() && last.rc == PLAIT_OK)
            steps.push_back(read_and_drop(got.back(), want));
        return steps;
    }

    tarn_q rx = 0;
    tarn_q tx = 0;
    std::vector<tarn_msg> records; // every record a run received, for the clean-up
    bool size_first = false;       // read_and_drop asks for the size before the payload

  private:
    size_t blocks_ = 0;
};

// A scenario: runs its steps in order, all of them whatever the earlier ones gave.
using scenario = std::function<std::vector<step_result>()>;

#endif
