// The shared library as an application meets it: started at load time, exporting exactly
// its interface.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include <plait.h>

// These tests look at the built shared library from outside: the state that loading left, the
// version it reports, the symbols it exports and the probes in its notes. The last two run nm and
// readelf on PLAIT_SO_PATH, gather the names from their output in a set and compare it with a list
// kept here. The two header functions come from a C unit and a C++ unit, hence the differing
// linkage.
extern "C" int plait_c99_header_sizes(void);
int plait_cxx_header_sizes();

TEST(SharedLibrary, StartsWhenLoaded)
{
    // No test code here calls plait_init, so the flag can only have been set while the library was
    // loaded.
    EXPECT_EQ(plait_global.initialized, 1);
    EXPECT_EQ(plait_global.options & PLAIT_OPT_HIST, PLAIT_OPT_HIST);
    // The sums are bound to be positive; what counts is that both units compiled against the
    // public header and linked.
    EXPECT_GT(plait_c99_header_sizes(), 0);
    EXPECT_GT(plait_cxx_header_sizes(), 0);
}

TEST(SharedLibrary, TellsItsVersion)
{
    // The header's macros, the library's answer and the project's version are one.
    char header[32];
    std::snprintf(header, sizeof header, "%d.%d.%d", PLAIT_VERSION_MAJOR, PLAIT_VERSION_MINOR,
                  PLAIT_VERSION_PATCH);
    EXPECT_STREQ(plait_version(), header);
    EXPECT_STREQ(plait_version(), PLAIT_PROJECT_VERSION);
}

TEST(SharedLibrary, ExportsExactlyItsInterface)
{
    // The comparison is for equality, so a new export must be added here and a removed one taken
    // out, or the test fails.
    const std::set<std::string> expected = {
        // functions
        "plait_init", "plait_register_logger", "plait_dbg_print", "plait_options_set",
        "plait_opc_options_set", "plait_opc_options_unset", "plait_send", "plait_send_response",
        "plait_send_notify", "plait_send_compressed", "plait_max_compressed_size",
        "plait_decompressed_size_get", "plait_free_iovecs", "plait_is_plait",
        "plait_opc_version_get", "plait_gather", "plait_payload_get", "plait_payload_size",
        "plait_relate_id_get", "plait_msg_id_get", "plait_drop", "plait_free_incomplete_msgs",
        "plait_update_global_nodes", "plait_card_state_get", "plait_compare", "plait_opc_compare",
        // data
        "plait_global", "plait_fd", "plait_table", "plait_opc_table", "src_act_node",
        "src_std_node",
        // additions of ours
        "plait_result_name", "plait_result_text", "plait_limits_set", "plait_purge_older_than",
        "plait_stats_get", "plait_hdr_get", "plait_limits_get", "plait_loss_handler_set",
        "plait_purge_source", "plait_compression_level_set", "plait_compression_threads_set",
        "plait_version", "plait_inflight_get"};
    // The -D option reads the dynamic symbol table, and --defined-only leaves out what the library
    // merely imports.
    std::string cmd = std::string("nm -D --defined-only ") + PLAIT_SO_PATH;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> found;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        char type = 0;
        char name[256];
        // "address type name"; skip the linker's own symbols
        if (std::sscanf(line, "%*s %c %255s", &type, name) != 2)
            continue;
        // The skipped address does not count as a conversion, so two means that type and name were
        // both read: "0000000000001139 T plait_send" gives T and plait_send.
        std::string n = name;
        // Versioned names and names with a leading underscore are passed over, so an export of
        // either kind does not make this test fail.
        if (n.find('@') != std::string::npos || n[0] == '_')
            continue;
        found.insert(n);
    }
    // pclose waits for the command and returns its status, so a failed nm is told apart from a
    // wrong list.
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(found, expected);
}

// A transport of a deployment's own may provide only the contract's calls: the library
// loads without our snapshot call, which it reaches through a weak reference.
TEST(SharedLibrary, NeedsNoTransportCallBeyondTheContract)
{
    std::string cmd = std::string("nm -D --undefined-only ") + PLAIT_SO_PATH;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char binding = 0;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        char type = 0;
        char name[256];
        if (std::sscanf(line, " %c %255s", &type, name) == 2 &&
            std::string(name) == "tarn_msg_snapshot_get")
            binding = type;
    }
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(binding, 'w');
}

// The static probes an operator attaches to are in the shared library's notes.
TEST(SharedLibrary, CarriesItsStaticProbes)
{
#if !__has_include(<sys/sdt.h>)
    // The skip returns from the test, so the code below is still compiled but does not run.
    GTEST_SKIP() << "built without <sys/sdt.h>: no probes";
#endif
    std::string cmd = std::string("readelf -n ") + PLAIT_SO_PATH;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        char name[128];
        // The leading blank in the format matches any indentation, and lines without "Name:"
        // convert nothing.
        if (std::sscanf(line, " Name: %127s", name) == 1)
            names.insert(name);
    }
    pclose(p);
    // Only missing names fail; further notes are fine. A probe placed at several sites still
    // counts once, since names is a set.
    for (const char *want : {"fragment_absorbed", "message_completed", "message_lost", "purge",
                             "send_started", "send_ended"})
        EXPECT_EQ(names.count(want), 1u) << want;
}
