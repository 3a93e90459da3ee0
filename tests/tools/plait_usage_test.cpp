// The plait tool's command line: help, usage errors, the forms people type, tracing, and
// the demo that the README's main command runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "test_env.h"
#include "tool_run.h"

using namespace tool_tests;

namespace {

// Runs the plait, chronread and tarn tools as child processes and checks the exit status, standard
// output and standard error they leave. Apart from the tracing test, each test walks a table of
// cases, and SCOPED_TRACE puts the current case into the failure text. Files the tests need go
// under test_history_dir(), and several expected messages quote that path. One test also calls the
// cli parsers inside the test process, where it can compare the parsed values themselves. The
// tables keep status 1 (a file or directory that cannot be used) apart from status 2 (refused
// arguments), so the two must not be merged.
bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

// The quotes keep empty arguments and those with spaces visible in a failure: {"--out", ""}
// becomes '--out' '' with a space after each.
std::string joined(const std::vector<std::string> &args)
{
    std::string s;
    for (const auto &a : args)
        s += "'" + a + "' ";
    return s;
}

TEST(ToolUsage, EveryCommandHasHelp)
{
    const std::vector<std::string> cases[] = {
        {"--help"},
        {"help"},
        {"send", "--help"},
        {"listen", "-h"},
        {"demo", "--help"},
        // Help wins over whatever else is on the line.
        {"send", "1:100", "--help"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(joined(args));
        auto r = run_plait(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // rfind from position 0 can match only at the very start, so this demands that the usage
        // text comes first, with nothing printed before it.
        EXPECT_EQ(r.out.rfind("usage: plait", 0), 0u) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
    EXPECT_TRUE(contains(run_plait({"send", "--help"}).out, "Exit codes: 0 sent"));
    EXPECT_TRUE(contains(run_plait({"listen", "--help"}).out, "6 corrupt data"));
}

TEST(ToolUsage, HelpOfEveryCommandOfEachToolWritesNothing)
{
    // Every child below runs with this directory as its current one, so a file written under a
    // relative name lands here and is noticed.
    const std::string dir = std::string(test_history_dir()) + "/cwd";
    // mkdir also fails when the directory already exists, so passing this line means the test
    // starts with an empty one.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Several cases put the help option after arguments that would otherwise start real work, such
    // as a listener with an output directory, a prune or a key generation.
    const struct {
        const char *tool;
        std::vector<std::string> args;
        const char *usage;
    } cases[] = {
        {PLAIT_TOOL_PATH, {"stat", "--help"}, "usage: plait"},
        {PLAIT_TOOL_PATH, {"listen", "1:100", "--out", ".", "--help"}, "usage: plait"},
        {PLAIT_TOOL_PATH, {"demo", "-h"}, "usage: plait"},
        {CHRONREAD_PATH, {"list", "--help"}, "usage: chronread"},
        {CHRONREAD_PATH, {"print", "ring", "--help"}, "usage: chronread"},
        {CHRONREAD_PATH, {"prune", ".", "--keep", "0", "--help"}, "usage: chronread"},
        {TARN_TOOL_PATH, {"--help"}, "usage: tarn"},
        {TARN_TOOL_PATH, {"help"}, "usage: tarn"},
        {TARN_TOOL_PATH, {"keygen", "--help"}, "usage: tarn"},
        {TARN_TOOL_PATH, {"keygen", "host", "-h"}, "usage: tarn"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + joined(c.args));
        spawn_options how;
        // The hook runs in the child between fork and execve, so the test's own current directory
        // stays as it is. When chdir fails the child exits with 127, which the status check then
        // reports.
        how.in_child = [&dir] { return chdir(dir.c_str()) == 0; };
        process p(c.tool, c.args, how);
        auto r = p.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.rfind(c.usage, 0), 0u) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
        // The streamed message is evaluated only when the expectation fails, that is when the list
        // has an entry, so front() is not called on an empty list.
        EXPECT_TRUE(dir_list(dir).empty()) << "files written: " << dir_list(dir).front();
    }
    // An option keygen does not know is no name for its files.
    spawn_options how;
    how.in_child = [&dir] { return chdir(dir.c_str()) == 0; };
    // Runs in the same directory, which the loop has just shown to be empty, so an entry found
    // afterwards comes from this command.
    process p(TARN_TOOL_PATH, {"keygen", "--bogus"}, how);
    auto r = p.finish();
    EXPECT_EQ(r.status, 2);
    // The needle spans the line break, so the usage text has to follow the error message directly.
    EXPECT_TRUE(contains(r.err, "tarn: unknown option for keygen\nusage: tarn")) << r.err;
    EXPECT_TRUE(dir_list(dir).empty());
}

TEST(ToolUsage, BothToolsTellTheirVersion)
{
    // Asking the library for its version keeps the expected text right when the version changes.
    const std::string version = plait_version();
    const struct {
        std::vector<std::string> args;
        std::string says;
        // Chooses the runner: "--version" appears twice in the table, and only this flag tells the
        // two tools apart.
        bool chronread;
    } cases[] = {
        {{"--version"}, "plait " + version + "\n", false},
        {{"send", "--version"}, "plait " + version + "\n", false},
        {{"listen", "1:100", "--version"}, "plait " + version + "\n", false},
        {{"--version"}, "chronread " + version + "\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        auto r = c.chronread ? run_chronread(c.args) : run_plait(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        // Compares the whole output, so an extra line or a missing final newline fails too.
        EXPECT_EQ(r.out, c.says);
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
}

TEST(ToolUsage, BadArgumentsExitWithUsage)
{
    // The file exists and can be read, so a case that names it is refused for its own bad argument
    // and not for a missing file.
    const std::string file = std::string(test_history_dir()) + "/f.bin";
    ASSERT_TRUE(file_write(file, "f"));
    // Each entry is meant to hold one mistake. The range checks for --level and --threads
    // therefore carry -z, because --level without it is refused even with 9. Numbers just past a
    // limit are here as well: 0x100000000 and 4294967296 are both 2^32, one more than 32 bits can
    // hold. The first entry is the empty command line.
    const std::vector<std::string> cases[] = {
        {},
        {"frobnicate"},
        {"send"},
        {"send", "1:100"},
        {"send", "1-100", file},
        {"send", "1:100", file, "-"}, // standard input is sent alone
        {"send", "1:100", file, file, "--name", "x"},
        {"send", "1:100", file, "--chunk", "5Q"},
        {"send", "1:100", file, "--chunk", "0"},
        {"send", "1:100", file, "--chunk", "3G"},
        {"send", "1:100", file, "--chunk"},
        {"send", "1:100", file, "--flush", "soon"},
        {"send", "1:100", file, "-z", "--level", "0"},
        {"send", "1:100", file, "-z", "--level", "13"},
        {"send", "1:100", file, "-z", "--threads", "65"},
        {"send", "1:100", file, "--level", "9"},
        {"send", "1:100", file, "--opcode", "0x504C0001"},
        {"send", "1:100", file, "--opcode", "0x100000000"},
        {"send", "1:100", file, "--timeout", "soon"},
        {"send", "1:100", file, "--from", "nowhere"},
        {"send", "1:100", file, "--compress=yes"},
        {"send", "1:100", file, "--bogus"},
        {"send", "1:100", file, "--name", ""},
        {"send", "1:100", file, "--nodes", file}, // no --from: our node in the table
        {"send", "1:100", file, "--from", "2:5", "--nodes"},
        {"listen", "1:100", "--nodes", ""},
        {"listen", "1:100", "--idle", "0"},
        {"listen", "1:100", "--max-transfers", "0"},
        {"listen", "1:100", "--out", "-", "--max-transfers", "2"},
        {"listen"},
        {"listen", "1:100", "2:100"},
        {"listen", "1:100", "--count", "0"},
        {"listen", "1:100", "--timeout", "2 s"},
        {"listen", "1:100", "--out", ""},
        {"listen", "4294967296:1"},
        {"demo", "--size", "lots"},
        {"demo", "--bogus"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(joined(args));
        auto r = run_plait(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, "usage: plait")) << r.err;
        // Usage after an error goes to standard error alone, while usage asked for with --help
        // goes to standard output.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// A node table that cannot be used stops the command before it opens a queue, with the
// file and the line that is wrong.
TEST(ToolUsage, ABadNodeTableIsRefusedWithWhatIsWrong)
{
    const std::string dir = test_history_dir();
    const std::string bad = dir + "/bad.nodes";
    // The fault is placed on the second line, so the expected ":2" shows that lines are counted
    // from 1 and that the first line was accepted.
    ASSERT_TRUE(file_write(bad, "plain\n7 nowhere\n"));
    // The bad table is reported with file and line, the missing one with its path alone. The send
    // case also uses the table as the file to send, which saves making another.
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"listen", "1:100", "--nodes", bad}, bad + ":2"},
        {{"send", "1:100", bad, "--from", "2:5", "--nodes", bad}, bad + ":2"},
        {{"listen", "1:100", "--nodes", dir + "/none.nodes"}, dir + "/none.nodes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(joined(c.args));
        auto r = run_plait(c.args);
        // Status 1 and not 2: the command line is well formed, and it is the file it names that
        // cannot be used.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "plait: --nodes ")) << r.err;
        EXPECT_TRUE(contains(r.err, c.said)) << r.err;
        EXPECT_FALSE(contains(r.err, "listening on")) << r.err;
    }
}

TEST(ToolUsage, AcceptsTheFormsPeopleType)
{
    struct addr_case {
        const char *text;
        bool ok;
        // The limits are those of 32 bits: 4294967295 is taken and 4294967296 is not. A leading
        // zero does not change the base, so "010:08" is 10 and 8, though 08 would not even be
        // valid octal.
        tarn_addr want;
    } addrs[] = {
        {"2:100", true, {2, 100}},
        {"0x40:7", true, {0x40, 7}},
        {"0X40:0x1F", true, {0x40, 0x1f}},
        {"010:08", true, {10, 8}}, // decimal, not octal
        {"4294967295:0", true, {UINT32_MAX, 0}},
        {"4294967296:0", false, {}},
        {"2:", false, {}},
        {":7", false, {}},
        {"2:1.5", false, {}},
        {"-1:7", false, {}},
        {"2 :7", false, {}},
        {"2:7:9", false, {}},
        {"0x:7", false, {}},
    };
    for (const auto &c : addrs) {
        SCOPED_TRACE(c.text);
        // No accepted case expects 9, so a parser that reports success without storing a result is
        // caught. The same holds for the 7 in the two loops below.
        tarn_addr a{9, 9};
        EXPECT_EQ(cli::addr_parse(c.text, &a), c.ok);
        // After a refusal only the return value is checked; what the parser leaves in its output
        // is not pinned down.
        if (c.ok) {
            EXPECT_EQ(a.node, c.want.node);
            EXPECT_EQ(a.sap, c.want.sap);
        }
    }
    struct size_case {
        const char *text;
        bool ok;
        uint64_t want;
    } sizes[] = {
        {"1000", true, 1000},
        {"500k", true, 500 << 10},
        {"500K", true, 500 << 10},
        {"64M", true, 64ull << 20},
        {"64MiB", true, 64ull << 20},
        {"64mb", true, 64ull << 20},
        {"1.5G", true, 3ull << 29},
        {"0.5k", true, 512},
        {"2T", true, 2ull << 40},
        {"0x10", true, 16},
        {"12B", true, 12},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"16777216T", false, 0},
        {"", false, 0},
        {"M", false, 0},
        {"5Q", false, 0},
        {"-5", false, 0},
        {"1.", false, 0},
        {"1 M", false, 0},
    };
    for (const auto &c : sizes) {
        SCOPED_TRACE(c.text);
        uint64_t v = 7;
        EXPECT_EQ(cli::size_parse(c.text, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.want);
        }
    }
    struct duration_case {
        const char *text;
        bool ok;
        uint64_t want_ms;
    } durations[] = {
        {"500ms", true, 500}, {"2s", true, 2000},     {"1.5s", true, 1500},  {"10", true, 10000},
        {"1m", true, 60000},  {"2min", true, 120000}, {"1h", true, 3600000}, {"0.25", true, 250},
        {"0", true, 0},       {"5x", false, 0},       {"ms", false, 0},      {"-1s", false, 0},
        {"", false, 0},
    };
    for (const auto &c : durations) {
        SCOPED_TRACE(c.text);
        uint64_t v = 7;
        EXPECT_EQ(cli::duration_parse(c.text, &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.want_ms);
        }
    }
    // The commands take them: a hex address and a time-out with a unit.
    auto r = run_plait({"listen", "0x40:7", "--timeout=150ms", "--out", test_history_dir()});
    EXPECT_EQ(r.status, 5) << r.err;
    // The address is printed in decimal, so 0x40 comes back as 64.
    EXPECT_TRUE(contains(r.err, "listening on 64:7")) << r.err;
}

TEST(ToolUsage, TracePrintsTheLibraryLinesWithTheirLevels)
{
    const std::string file = std::string(test_history_dir()) + "/t.bin";
    ASSERT_TRUE(file_write(file, "traced"));
    // No listener is started for 1:100, so the send fails with status 3. One run thus yields both
    // an info line from the start of the transfer and an error line from its failure.
    auto r = run_plait({"send", "1:100", file, "--trace"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(contains(r.err, "trace 1 info  (PLAIT):First fragment: Total length:")) << r.err;
    EXPECT_TRUE(contains(r.err, "trace 3 error (PLAIT):tarn_send() failed")) << r.err;
    // Without --trace, nothing of the library's.
    EXPECT_FALSE(contains(run_plait({"send", "1:100", file}).err, "trace "));
}

TEST(ToolUsage, DemoShowsATransferBetweenTwoProcesses)
{
    // The compressed text for 1M stops before the fragment count, so the test does not depend on
    // how well the data shrinks. The sizes 10, 1 and 0 also check the wording: "1 byte" but "0
    // bytes", and an empty transfer still takes one fragment.
    const struct {
        const char *size;
        const char *plain;
        const char *compressed;
    } cases[] = {
        {"1M", "plain       1.0 MiB (1048576 bytes) in 9 fragments",
         "compressed  1.0 MiB (1048576 bytes) in "},
        // Too small to shrink: it goes plain, and says so.
        {"10", "plain       10 B (10 bytes) in 1 fragment",
         "compressed  10 B (10 bytes) in 1 fragment, 10 B on the wire (sent plain: it does not "
         "shrink)"},
        {"1", "plain       1 B (1 byte) in 1 fragment", "compressed  1 B (1 byte) in 1 fragment"},
        {"0", "plain       0 B (0 bytes) in 1 fragment", "compressed  0 B (0 bytes) in 1 fragment"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        auto r = run_plait({"demo", "--size", c.size});
        EXPECT_EQ(r.status, 0) << r.err;
        size_t matches = 0;
        // Counts the matches in the output; two are expected, one for the plain and one for the
        // compressed transfer.
        for (size_t at = r.out.find(": match"); at != std::string::npos;
             at = r.out.find(": match", at + 1))
            ++matches;
        EXPECT_EQ(matches, 2u) << r.out;
        EXPECT_TRUE(contains(r.out, c.plain)) << r.out;
        EXPECT_TRUE(contains(r.out, c.compressed)) << r.out;
        // Only the start of the name is compared; what follows the dash may differ from run to
        // run.
        EXPECT_TRUE(contains(r.out, "history: " + std::string(test_history_dir()) + "/446-"))
            << r.out;
    }
}

TEST(ToolUsage, ListenSaysWhatIsWrongWithItsOutput)
{
    const std::string dir = test_history_dir();
    // A plain file in the place of a directory gives the second case an output path that exists
    // but cannot take files.
    ASSERT_TRUE(file_write(dir + "/a-file", "f"));
    const struct {
        std::string out;
        std::string says;
    } cases[] = {
        {dir + "/none/dir", "plait: --out " + dir + "/none/dir: No such file or directory\n"},
        {dir + "/a-file", "plait: --out " + dir + "/a-file: not a directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        auto r = run_plait({"listen", "1:100", "--out", c.out});
        EXPECT_EQ(r.status, 1);
        // The whole text is compared, so the test also fails if usage or a "listening on" line is
        // printed next to the message.
        EXPECT_EQ(r.err, c.says);
    }
}

} // namespace
