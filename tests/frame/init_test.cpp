// Start-up: the tables, the history default, and a start-up that fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <ordtab_test.h>

#include "plait_api.h"

TEST(Init, LoadingStartedTheLibrary)
{
    EXPECT_EQ(plait_global.initialized, 1);
    EXPECT_EQ(plait_global.options, PLAIT_OPT_HIST);
    plait_bucket b{};
    plait_bucket_key k{};
    EXPECT_EQ(ordtab_add(&plait_table, &k, &b), ORDTAB_SUCCESS);
    EXPECT_EQ(ordtab_remove(&plait_table, &k), &b);
    EXPECT_EQ(plait_fd, 0);
}

TEST(Init, LaterCallsChangeNothing)
{
    plait_options_set(nullptr, 0x20);
    EXPECT_EQ(plait_init(), PLAIT_OK);
    EXPECT_EQ(plait_global.options, 0x20u);
}

TEST(Init, FailingTableCreationIsReportedAndRetried)
{
    static plait_opc_entry marker{3, 0};
    int32_t marker_key = 3;
    ASSERT_EQ(ordtab_add(&plait_opc_table, &marker_key, &marker), ORDTAB_SUCCESS);
    plait_global.initialized = 0; // as if loading had failed
    plait_options_set(nullptr, 0x20);
    ordtab_fault_set(ORDTAB_FAULT_CREATE, 1, ORDTAB_ERR_NOMEM);
    EXPECT_EQ(plait_init(), PLAIT_ERR_INIT);
    EXPECT_EQ(plait_global.initialized, 0);
    EXPECT_EQ(plait_global.options, 0x20u);
    // the opcode table was not attempted: it still holds its entry
    EXPECT_EQ(ordtab_find(&plait_opc_table, &marker_key, 0), &marker);

    ordtab_fault_set(ORDTAB_FAULT_CREATE, 2, ORDTAB_ERR_NOMEM);
    EXPECT_EQ(plait_init(), PLAIT_ERR_INIT);
    EXPECT_EQ(plait_global.initialized, 0);

    EXPECT_EQ(plait_init(), PLAIT_OK);
    EXPECT_EQ(plait_global.initialized, 1);
    EXPECT_EQ(plait_global.options, 0x20u | PLAIT_OPT_HIST);
    // both tables are new and empty
    EXPECT_EQ(ordtab_find(&plait_opc_table, &marker_key, 0), nullptr);
    EXPECT_EQ(ordtab_size(&plait_table), 0u);
}

TEST(ResultCodes, NamesComeFromOneList)
{
    EXPECT_STREQ(plait_result_name(PLAIT_OK), "PLAIT_OK");
    EXPECT_STREQ(plait_result_name(PLAIT_ERR_ZBUF), "PLAIT_ERR_ZBUF");
    EXPECT_STREQ(plait_result_name(PLAIT_ERR_NO_BUCKET), "PLAIT_ERR_NO_BUCKET");
    EXPECT_STREQ(plait_result_name(PLAIT_ERR_TRANSPORT + 0xFFF), "PLAIT_ERR_TRANSPORT");
    EXPECT_STREQ(plait_result_name(0x41490100u), "unknown");
    // Every listed code, the last one too, is named by its own spelling and has its text.
    auto listed = [](uint32_t code, const char *name, const char *text) {
        SCOPED_TRACE(name);
        EXPECT_STREQ(plait_result_name(code), name);
        EXPECT_STREQ(plait_result_text(code), text);
        EXPECT_STRNE(plait_result_text(code), "unknown result");
    };
#define PLAIT_LISTED_(name, value, text) listed(value, #name, text);
    PLAIT_RESULT_CODES(PLAIT_LISTED_)
#undef PLAIT_LISTED_
    // The transport codes are negative as signed 32-bit values, and only the low 12 bits
    // of an error number enter them.
    EXPECT_LT(static_cast<int32_t>(PLAIT_ERR_TRANSPORT), 0);
    EXPECT_EQ(PLAIT_ERR_TRANSPORT + (0x1005u & PLAIT_ERR_TRANSPORT_MASK),
              PLAIT_ERR_TRANSPORT + (0x5u & PLAIT_ERR_TRANSPORT_MASK));
}

// A code written into the header as a #define but left out of PLAIT_RESULT_CODES would have
// no name, no text and no compile-time check: the header itself is read for them.
TEST(ResultCodes, EveryDefinedCodeIsInTheList)
{
    std::ifstream header(PLAIT_HEADER_PATH);
    ASSERT_TRUE(header.good()) << PLAIT_HEADER_PATH;
    std::string line;
    int found = 0;
    while (std::getline(header, line)) {
        char name[64];
        unsigned code = 0;
        char u = 0;
        if (std::sscanf(line.c_str(), "#define %63s 0x%x%c", name, &code, &u) != 3 || u != 'u')
            continue;
        const std::string n = name;
        if (n != "PLAIT_OK" && n.rfind("PLAIT_ERR_", 0) != 0)
            continue;
        if (n == "PLAIT_ERR_TRANSPORT" || n == "PLAIT_ERR_TRANSPORT_MASK")
            continue; // a range and its mask, named as a range
        EXPECT_STREQ(plait_result_name(code), name) << line;
        ++found;
    }
    EXPECT_EQ(found, 18) << "PLAIT_OK, PLAIT_ERR_NOMEM and the sixteen from PLAIT_ERR_INIT";
}
