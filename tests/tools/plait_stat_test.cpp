// plait stat as a program: a live listener's counters agree with what was sent to it; the
// files of ended processes go, a file cut short fails its reader and not its writer, and
// a history directory chron refuses is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <plait.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_env.h"
#include "tool_run.h"
#include "transfer_fixture.h"

using namespace tool_tests;

namespace {

// Runs the stat command as a child process and holds what it prints, its exit status and the files
// in the test history directory against each other. In the first test a live listener supplies the
// truth: listened_of adds up the figures in its message lines, and these totals are compared with
// the JSON counters, with the manifests accounted for. The other tests damage the surroundings
// directly, by truncating a live listener's file, forging the file of an exited child, or pointing
// CHRON_DIR at an unsuitable directory. Output is awaited before counters are read, and a listener
// is finished before its file is expected to be gone.
class ToolStat : public transfer_fixture {
  protected:
    // This has to name files just as the tool does. The truncation test asserts that such a file
    // exists, so a changed naming scheme fails there instead of letting the checks for a removed
    // file pass on a wrong path.
    static std::string file_of(pid_t pid)
    {
        return std::string(test_history_dir()) + "/446-" + std::to_string(pid) + ".stats";
    }
};

// What the listener's message lines add up to: "N bytes in F fragment(s)" each.
struct listened {
    uint64_t messages = 0;
    uint64_t bytes = 0;
    uint64_t frags = 0;
};

// Lines that sum up a whole chunked transfer begin with another word and are skipped, so no byte
// is counted twice. A message line that does not parse fails the test, but the sums of the rest
// are still returned.
listened listened_of(const std::string &out)
{
    listened l;
    for (const std::string &line : lines_of(out)) {
        if (line.rfind("message ", 0) != 0)
            continue;
        const size_t colon = line.find(": ");
        unsigned long long bytes = 0, frags = 0;
        // The first colon followed by a space ends the line's heading; the colon inside an address
        // such as 2:777 has no space after it. Two conversions make a match, and stopping at
        // "fragment" accepts singular and plural alike.
        if (colon == std::string::npos ||
            std::sscanf(line.c_str() + colon + 2, "%llu bytes in %llu fragment", &bytes, &frags) !=
                2) {
            ADD_FAILURE() << "a message line without its figures: " << line;
            continue;
        }
        ++l.messages;
        l.bytes += bytes;
        l.frags += frags;
    }
    return l;
}

TEST_F(ToolStat, ReadsALiveListenersCountersAsSentToIt)
{
    auto l = listener({"--timeout", "30s", "--quiet"});
    const pid_t pid = l->pid();
    const std::string chunked = random_bytes(1000000, 21);
    const std::string text = log_text(1000000);
    auto a = run_plait({"send", listen_at, input("chunked.bin", chunked), "--chunk", "300k"});
    ASSERT_EQ(a.status, 0) << a.err;
    auto b = run_plait({"send", listen_at, input("text.log", text), "--compress"});
    ASSERT_EQ(b.status, 0) << b.err;
    // Parts of a chunked transfer say "verified, part N", so this text comes once for each stored
    // transfer. Waiting for both lets the counters settle before stat reads them.
    ASSERT_TRUE(l->wait_out("verified -> ", 2)) << l->so_far().out;
    const listened seen = listened_of(l->so_far().out);
    // 300k is 307200 bytes, so 1000000 bytes go as three full messages and one of 78400; the
    // compressed file is the fifth.
    ASSERT_EQ(seen.messages, 5u) << l->so_far().out;

    auto j = run_plait({"stat", std::to_string(pid), "--json"});
    ASSERT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(json_number(j.out, "pid"), pid);
    // Before each data message goes its manifest: a message of one fragment.
    EXPECT_EQ(json_number(j.out, "completed_msgs"), 2 * 5);
    EXPECT_EQ(json_number(j.out, "frags_absorbed"), static_cast<int64_t>(seen.frags + 5));
    // The listener says the restored size of the compressed message; gathering counted its
    // unit as it came.
    const int64_t data_bytes = int64_t(seen.bytes) - json_number(j.out, "restored_out_bytes") +
                               json_number(j.out, "restored_in_bytes");
    // What is left after the data is the size of the five manifests together. Only a range is
    // asked for, so a manifest may gain a field without breaking the test.
    const int64_t manifest_bytes = json_number(j.out, "completed_bytes") - data_bytes;
    EXPECT_GT(manifest_bytes, 0);
    EXPECT_LT(manifest_bytes, 5 * 4096);
    EXPECT_EQ(json_number(j.out, "restored_msgs"), 1);
    EXPECT_EQ(json_number(j.out, "restored_out_bytes"), 1000000);
    for (const char *none :
         {"frags_refused", "lost_msgs", "incomplete_msgs", "released_msgs", "compressed_msgs"})
        EXPECT_EQ(json_number(j.out, none), 0) << none;
    EXPECT_EQ(json_number(j.out, "sender_restarted"), 0) << "losses by reason, by name";

    // Every process of the user, as text: the listener is among them.
    auto all = run_plait({"stat"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_NE(all.out.find("process " + std::to_string(pid) + " (plait)\n"), std::string::npos)
        << all.out;
    // Ten is the five data messages and their five manifests. The run of spaces is part of the
    // match, so the column layout is held too.
    EXPECT_NE(all.out.find("  messages completed               10\n"), std::string::npos)
        << all.out;
    EXPECT_NE(all.out.find("    lost, failover, old active       0\n"), std::string::npos)
        << all.out;

    // The change per second: nothing moves while nothing is sent.
    auto w = run_plait({"stat", std::to_string(pid), "--watch", "--count", "2", "--json"});
    EXPECT_EQ(w.status, 0) << w.err;
    const auto lines = lines_of(w.out);
    ASSERT_EQ(lines.size(), 2u) << w.out;
    for (const std::string &line : lines) {
        EXPECT_EQ(json_number(line, "pid"), pid) << line;
        EXPECT_NE(line.find("\"completed_msgs\":0.000"), std::string::npos) << line;
        EXPECT_NE(line.find("\"peak_incomplete_msgs\":"), std::string::npos) << line;
    }
    l->signal(SIGTERM);
    l->finish();
    // The check relies on finish() having waited for the listener's exit; just after the signal
    // the file could still be there.
    EXPECT_FALSE(file_exists(file_of(pid))) << "the listener's file goes when it ends";
    auto gone = run_plait({"stat", std::to_string(pid)});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("no counters for process " + std::to_string(pid)), std::string::npos)
        << gone.err;
}

TEST_F(ToolStat, AFileCutShortFailsItsReaderAndNotItsWriter)
{
    auto l = listener({"--timeout", "30s", "--quiet"});
    const pid_t pid = l->pid();
    ASSERT_TRUE(file_exists(file_of(pid)));
    // A process that has a file mapped gets SIGBUS when it touches a page beyond the file's new
    // end. The exit status checked at the end would show that.
    ASSERT_EQ(truncate(file_of(pid).c_str(), 0), 0);
    // The listener goes on counting and storing, into memory of its own.
    auto s = run_plait({"send", listen_at, input("after.bin", random_bytes(200000, 3))});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_TRUE(l->wait_out("verified -> ")) << l->so_far().err;
    EXPECT_TRUE(l->running());
    auto r = run_plait({"stat", std::to_string(pid)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a counters file, or cut short"), std::string::npos) << r.err;
    l->signal(SIGTERM);
    EXPECT_EQ(l->finish().status, 0) << "ended by SIGTERM as asked, not by a SIGBUS";
}

TEST_F(ToolStat, TheFileOfAnEndedProcessIsPrunedAndNamedEnded)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit leaves without flushing the stdio buffers or running the exit handlers that the child
    // inherited from the test program.
    if (child == 0)
        _exit(0);
    // Until it is reaped the child still holds its pid as a zombie; afterwards the pid stands for
    // an ended process.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    // A file as its writer left it when killed.
    plait_stats_file h{};
    std::memcpy(h.magic, PLAIT_STATS_MAGIC, sizeof h.magic);
    // Version and sizes are those of a well-formed file, so that stat turns it down because the
    // process has ended and not because of its format.
    h.version = PLAIT_STATS_VERSION;
    h.header_size = sizeof h;
    h.stats_size = sizeof(plait_stats);
    h.pid = child;
    h.start_ticks = 1;
    const std::string stale = std::string(reinterpret_cast<const char *>(&h), sizeof h) +
                              std::string(sizeof(plait_stats), '\0');
    ASSERT_TRUE(file_write(file_of(child), stale));
    auto asked = run_plait({"stat", std::to_string(child)});
    EXPECT_EQ(asked.status, 1);
    EXPECT_NE(asked.err.find("process " + std::to_string(child) + " has ended"), std::string::npos)
        << asked.err;
    EXPECT_FALSE(file_exists(file_of(child)));
    // Asking for the pid has already removed the file, so it is written again to try the listing
    // of all processes on its own.
    ASSERT_TRUE(file_write(file_of(child), stale));
    auto all = run_plait({"stat", "--json"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "[]\n");
    EXPECT_FALSE(file_exists(file_of(child))) << "pruned";
}

TEST_F(ToolStat, AHistoryDirectoryChronRefusesIsRefused)
{
    struct refused_dir {
        const char *name;
        bool needs_root;
        int (*make)(const char *dir);
        const char *says;
    };
    const refused_dir cases[] = {
        {"others can write to it", false, [](const char *d) { return chmod(d, 0777); },
         "refused: others can write to the directory (mode 0777)"},
        {"another user's", true, [](const char *d) { return chown(d, 65534, 65534); },
         "refused: the directory belongs to uid 65534"},
    };
    for (const refused_dir &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            std::printf("skipped \"%s\": needs root to give a directory to another user\n", c.name);
            continue;
        }
        // The case's index comes from its address within the array, so the loop has to take c by
        // reference; a copy would lie outside the array.
        const std::string dir =
            std::string(test_history_dir()) + "/refused-" + std::to_string(&c - cases);
        // The mode given to mkdir is narrowed by the umask, while chmod's is not, so the exact
        // 0777 the message names is set by make afterwards.
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(c.make(dir.c_str()), 0);
        const std::string keep = test_history_dir();
        setenv("CHRON_DIR", dir.c_str(), 1);
        auto r = run_plait({"stat"});
        // Put back before the checks, since children started by later cases and tests inherit this
        // environment.
        setenv("CHRON_DIR", keep.c_str(), 1);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(dir + ": " + c.says), std::string::npos) << r.err;
    }
}

} // namespace
