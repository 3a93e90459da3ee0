// A receiver and a sender on the real transport, for the reassembly tests. Every test
// ends with the table empty, no message held by the receiver and no block of the library
// left allocated: nothing lost, nothing held.
#ifndef PLAIT_REASM_FIXTURE_H
#define PLAIT_REASM_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>

#include <ordtab_test.h>
#include <tarn_test.h>

#include "harness.h"
#include "mem/alloc.h"

class Reasm : public ::testing::Test {
  protected:
    void SetUp() override
    {
        harness::trace_reset();
        blocks_ = plait::testing::alloc_live();
    }

    void TearDown() override
    {
        tarn_fault_clear_all();
        ordtab_fault_clear_all();
        plait::testing::alloc_fault_set(0, false);
        EXPECT_EQ(ordtab_size(&plait_table), 0u) << "buckets left in the table";
        EXPECT_EQ(tarn_live_count(rx.q()), 0u) << "messages still held";
        EXPECT_EQ(plait::testing::alloc_live(), blocks_) << "library blocks leaked";
    }

    // Sends f from `from` and gathers it on rx; the received record goes to *m.
    uint32_t gather(const harness::frag &f, tarn_msg *m, const harness::queue &from,
                    uint32_t *user = nullptr)
    {
        *m = harness::frag_send(from, rx, f, &last_msg_id);
        return plait_gather(rx.q(), m, user);
    }
    uint32_t gather(const harness::frag &f, tarn_msg *m, uint32_t *user = nullptr)
    {
        return gather(f, m, tx, user);
    }

    // Gathers the fragments in the order given (indices into frags); the first fragment's
    // message id becomes the relate id of the others. Returns the last result.
    uint32_t gather_order(std::vector<harness::frag> frags, std::initializer_list<int> order,
                          std::vector<tarn_msg> *msgs, std::vector<uint32_t> *results)
    {
        uint32_t rc = 0;
        uint32_t relate = 0;
        msgs->assign(frags.size(), tarn_msg{});
        for (int i : order) {
            harness::frag f = frags[static_cast<size_t>(i)];
            if (f.frag_offset != 0)
                f.relate_id = relate;
            rc = gather(f, &(*msgs)[static_cast<size_t>(i)]);
            if (f.frag_offset == 0)
                relate = relate_ = last_msg_id;
            results->push_back(rc);
        }
        return rc;
    }

    // The bucket that rx keys by m with m's own local id, or null.
    plait_bucket *bucket_of(const tarn_msg &m)
    {
        tarn_addr s{};
        tarn_saddr_get(&m, &s);
        for (uint32_t i = 1; i <= ordtab_size(&plait_table); ++i) {
            auto *b = static_cast<plait_bucket *>(ordtab_find_nth_obj(&plait_table, i));
            if (b->src_node == s.node && b->local_id == tarn_msg_local_id(&m))
                return b;
        }
        return nullptr;
    }

    harness::queue rx{{0x01000000, 100}};
    harness::queue tx{{0x40, 200}};
    uint32_t last_msg_id = 0;
    uint32_t relate_ = 0; // relate id of the last message gather_order began

  private:
    size_t blocks_ = 0;
};

#endif
