// Global and per-opcode options deciding transport-event history.
#include <gtest/gtest.h>

#include <ordtab_test.h>

#include "frame/options.h"
#include "mem/alloc.h"

// These tests pin down how plait_opc_hist_enabled decides: an opcode with an entry in
// plait_opc_table follows its own bits, and one without follows the global word. Setting the
// global word replaces it, while setting opcode options creates the entry or ORs into it, and
// unsetting clears bits but keeps the entry. This first test reads the state that loading left, so
// nothing in the process may change the options before it.
TEST(Options, HistoryIsOnForOpcodesWithoutEntryAfterLoading)
{
    EXPECT_EQ(plait_global.options & PLAIT_OPT_HIST, PLAIT_OPT_HIST);
    EXPECT_TRUE(plait_opc_hist_enabled(5));
    EXPECT_TRUE(plait_opc_hist_enabled(-5));
}

TEST(Options, GlobalWordIsReplacedNotOred)
{
    // Loading left PLAIT_OPT_HIST on, and 0x6 does not contain it, so an OR would show as an extra
    // bit.
    EXPECT_EQ(plait_options_set(nullptr, 0x6), PLAIT_OK);
    EXPECT_EQ(plait_global.options, 0x6u);
    EXPECT_FALSE(plait_opc_hist_enabled(5));
    EXPECT_EQ(plait_options_set(nullptr, 0), PLAIT_OK);
    EXPECT_EQ(plait_global.options, 0u);
}

TEST(Options, AnOpcodeWithAnEntryNeverFollowsTheGlobalBitAgain)
{
    struct step {
        bool set; // set or unset
        uint32_t bits;
        uint32_t global;
        bool hist;
    };
    // The steps build on each other, all on opcode 40, so their order counts. In every step but
    // the fourth the global bit is the opposite of the expected answer, so following it by mistake
    // would fail.
    const step steps[] = {
        {true, 0, PLAIT_OPT_HIST, false},                         // entry with no bits
        {true, PLAIT_OPC_OPT_HIST, 0, true},                      // own bit, global off
        {true, PLAIT_OPC_OPT_HIST | 0x4, 0, true},                // ORs
        {false, 0x8, PLAIT_OPT_HIST, true},                       // unset bits not set
        {false, PLAIT_OPC_OPT_HIST | 0x4, PLAIT_OPT_HIST, false}, // entry stays, empty
    };
    for (const step &s : steps) {
        plait_options_set(nullptr, s.global);
        uint32_t rc =
            s.set ? plait_opc_options_set(40, s.bits) : plait_opc_options_unset(40, s.bits);
        EXPECT_EQ(rc, PLAIT_OK);
        EXPECT_EQ(plait_opc_hist_enabled(40), s.hist) << "bits " << s.bits;
    }
    // The lookup takes a pointer to the signed 32-bit opcode, not to an entry.
    int32_t key = 40;
    auto *e = static_cast<plait_opc_entry *>(ordtab_find(&plait_opc_table, &key, 0));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->options, 0u);
    EXPECT_TRUE(plait_opc_hist_enabled(41)); // others still follow the global bit
}

TEST(Options, UnsetWithoutEntryChangesNothing)
{
    uint32_t before = ordtab_size(&plait_opc_table);
    EXPECT_EQ(plait_opc_options_unset(99, 1), PLAIT_ERR_NO_OPC);
    EXPECT_EQ(ordtab_size(&plait_opc_table), before);
}

TEST(Options, OpcodesCompareAsSigned)
{
    plait_opc_entry zero{0, 0};
    // This is the lowest signed value, though the highest unsigned one. The result is -1 when the
    // key sorts before the entry; subtracting the two would overflow here.
    int32_t top = static_cast<int32_t>(0x80000000u);
    EXPECT_EQ(plait_opc_compare(&zero, &top), -1);
    plait_opc_entry neg{top, 0};
    int32_t z = 0;
    EXPECT_EQ(plait_opc_compare(&neg, &z), 1);
    EXPECT_EQ(plait_opc_compare(&neg, &top), 0);
    plait_opc_options_set(0, 1);
    plait_opc_options_set(top, 1);
    // Positions count from 1. In unsigned order opcode 0 would come first instead.
    auto *first = static_cast<plait_opc_entry *>(ordtab_find_nth_obj(&plait_opc_table, 1));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->opc, top);
}

TEST(Options, FailedAllocationCreatesNoEntry)
{
    plait::testing::alloc_fault_set(1, false);
    EXPECT_EQ(plait_opc_options_set(12, PLAIT_OPC_OPT_HIST), PLAIT_ERR_NOMEM);
    // PLAIT_ERR_NO_OPC shows that the failed call left no entry behind.
    EXPECT_EQ(plait_opc_options_unset(12, 0), PLAIT_ERR_NO_OPC);
    // A refused insertion does not strand the entry either.
    ordtab_fault_set(ORDTAB_FAULT_ADD, 1, ORDTAB_ERR_NOMEM);
    // Here the allocation succeeds and the table refuses the entry, so an equal count afterwards
    // means the entry was freed again.
    size_t live = plait::testing::alloc_live();
    EXPECT_EQ(plait_opc_options_set(12, PLAIT_OPC_OPT_HIST), PLAIT_ERR_NOMEM);
    EXPECT_EQ(plait::testing::alloc_live(), live);
    ordtab_fault_clear_all();
    EXPECT_EQ(plait_opc_options_set(12, PLAIT_OPC_OPT_HIST), PLAIT_OK);
}
