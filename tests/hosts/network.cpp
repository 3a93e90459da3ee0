// Test hosts in network namespaces, made and removed with iproute2 and cut with nftables.
#include "network.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hosts {

namespace {

// Where ip netns add places a named namespace. Opening the file of that name gives the descriptor
// setns takes.
constexpr const char *netns_dir = "/run/netns/";

// Counts the networks this process has made. The first one triggers the sweep of leftovers, and
// the count is part of each network's name, so later networks of the same pid don't collide with
// earlier ones.
std::atomic<int> networks_made{0};

// The opening of argv's vector of C strings for exec.
std::vector<char *> argv_of(const std::vector<std::string> &argv)
{
    // The pointers refer into argv's own strings, so argv must outlive the vector. The closing
    // null is how exec finds the end.
    std::vector<char *> v;
    for (const std::string &a : argv)
        v.push_back(const_cast<char *>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// The pid a test network's name carries, or 0 when the name is not one of ours.
pid_t name_pid(const std::string &name)
{
    std::string prefix = name_prefix;
    if (name.compare(0, prefix.size(), prefix) != 0)
        return 0;
    pid_t pid = 0;
    std::size_t i = prefix.size();
    // The bound keeps the value to nine digits, which fits an int. A longer number stops the loop
    // on a digit instead of the n, and so gives 0. For example, plaith4321n1h0 gives 4321.
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < 100000000; ++i)
        pid = pid * 10 + (name[i] - '0');
    return i < name.size() && name[i] == 'n' ? pid : 0;
}

// word followed by n; appending sidesteps GCC 12's false -Wrestrict on "literal" + string.
std::string numbered(std::string word, int n)
{
    word += std::to_string(n);
    return word;
}

bool pid_gone(pid_t pid)
{
    // Signal 0 only tests for existence. A failure with EPERM means the process lives under
    // another user, so only ESRCH counts as gone.
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// setns into the namespace file; false with errno.
bool netns_enter(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    // close may overwrite errno, and callers report the reason setns failed.
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

} // namespace

int command_run(const std::vector<std::string> &argv, int timeout_ms)
{
    e2e::child c = e2e::child_start([&](const std::function<void()> &) {
        std::vector<char *> v = argv_of(argv);
        execvp(v[0], v.data());
        // Reached only when execvp fails. The 127 then looks to the caller like any other failed
        // command.
        std::perror(v[0]);
        return 127;
    });
    return e2e::child_wait(c, timeout_ms);
}

int stale_sweep()
{
    int deleted = 0;
    std::error_code ec;
    // With ec, a directory that can't be opened gives an empty loop and no exception, as on a
    // machine where no namespace was ever named.
    for (const auto &e : std::filesystem::directory_iterator(netns_dir, ec)) {
        std::string name = e.path().filename().string();
        pid_t pid = name_pid(name);
        // The test for pid > 0 matters because kill with pid 0 addresses the caller's own process
        // group.
        if (pid > 0 && pid_gone(pid) && command_run({"ip", "netns", "del", name}) == 0)
            ++deleted;
    }
    // A network's directory has the same base name as its namespaces, so the same parser
    // recognises it. Directories are not counted in the result.
    for (const auto &e :
         std::filesystem::directory_iterator(std::filesystem::temp_directory_path(ec), ec)) {
        pid_t pid = name_pid(e.path().filename().string());
        if (pid > 0 && pid_gone(pid))
            std::filesystem::remove_all(e.path(), ec);
    }
    return deleted;
}

network::network(int n)
{
    // Sweeping once per process is enough, since namespaces carrying this process's own pid are
    // never stale to it.
    if (networks_made.fetch_add(1) == 0)
        stale_sweep();
    // A failed make doesn't throw, so the destructor still runs and removes whatever was made up
    // to then.
    ok_ = make(n);
}

bool network::fail(const std::string &why)
{
    why_ = why;
    return false;
}

bool network::make(int n)
{
    if (geteuid() != 0)
        return fail("test hosts need root (network namespaces)");
    if (n < 1 || n > 200)
        return fail("test networks hold 1 to 200 hosts");
    pid_t pid = getpid();
    // Networks are isolated from each other, so equal subnets of two test processes never
    // meet; a subnet per process only keeps traces of parallel runs apart.
    subnet_ = 20 + static_cast<int>(pid % 200);
    // With pid 4321 the first network is plaith4321n1, its switch namespace plaith4321n1s and its
    // first host plaith4321n1h0.
    std::string base = numbered(numbered(name_prefix, pid) + "n", networks_made.load());
    std::error_code ec;
    root_dir_ = (std::filesystem::temp_directory_path(ec) / base).string();
    // create_directory returns false for a directory that already exists, so one left by an
    // earlier process with the same pid has to go first.
    std::filesystem::remove_all(root_dir_, ec);
    if (!std::filesystem::create_directory(root_dir_, ec))
        return fail("cannot make " + root_dir_ + ": " + ec.message());

    switch_ns_ = base + "s";
    if (command_run({"ip", "netns", "add", switch_ns_}) != 0) {
        // Cleared so that the destructor doesn't try to delete a namespace that was not made.
        switch_ns_.clear();
        return fail("cannot make a network namespace (ip netns add failed; iproute2 "
                    "missing, or no namespace support)");
    }
    const std::string &s = switch_ns_;
    if (command_run({"ip", "-n", s, "link", "add", "br0", "type", "bridge"}) != 0 ||
        command_run({"ip", "-n", s, "link", "set", "br0", "up"}) != 0)
        return fail("cannot make the bridge");
    for (int i = 0; i < n; ++i) {
        host h{base + numbered("h", i), root_dir_ + numbered("/h", i)};
        if (command_run({"ip", "netns", "add", h.ns}) != 0)
            return fail("cannot make namespace " + h.ns);
        // Recorded as soon as the namespace exists and before it is linked, so a failure further
        // on still gets it deleted.
        hosts_.push_back(h);
        std::filesystem::create_directories(h.dir + "/chron", ec);
        std::string port = numbered("p", i);
        std::string cidr = addr(i) + "/24";
        // The peer end is created directly inside the host's namespace, which lets every host call
        // its interface eth0. The switch ends share one namespace and need the numbered names.
        bool linked =
            command_run({"ip", "-n", s, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                         "netns", h.ns}) == 0 &&
            command_run({"ip", "-n", s, "link", "set", port, "master", "br0", "up"}) == 0 &&
            command_run({"ip", "-n", h.ns, "addr", "add", cidr, "dev", "eth0"}) == 0 &&
            command_run({"ip", "-n", h.ns, "link", "set", "eth0", "up"}) == 0 &&
            command_run({"ip", "-n", h.ns, "link", "set", "lo", "up"}) == 0;
        if (!linked)
            return fail("cannot link host " + h.ns + " to the bridge");
    }
    return true;
}

network::~network()
{
    for (pid_t pid : started_) {
        int status;
        // Only children not yet reaped are killed: a reaped pid may be someone else's now.
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    for (const host &h : hosts_)
        command_run({"ip", "netns", "del", h.ns});
    if (!switch_ns_.empty())
        command_run({"ip", "netns", "del", switch_ns_});
    if (!root_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(root_dir_, ec);
    }
}

std::string network::addr(int i) const
{
    // With pid 12345, subnet_ is 20 + 145 = 165, so host 0 is 10.165.0.1. The limit of 200 hosts
    // keeps the last part within a /24.
    return "10." + std::to_string(subnet_) + ".0." + std::to_string(i + 1);
}

uint32_t network::addr_u32(int i) const
{
    return (10u << 24) | (static_cast<uint32_t>(subnet_) << 16) | static_cast<uint32_t>(i + 1);
}

bool network::netns_of(int i) const
{
    return netns_enter(netns_dir + hosts_.at(i).ns);
}

bool network::enter(int i) const
{
    // setns moves only the calling thread, but setenv changes the environment of the whole
    // process.
    return netns_of(i) && setenv("TARN_DIR", dir(i).c_str(), 1) == 0 &&
           setenv("CHRON_DIR", (dir(i) + "/chron").c_str(), 1) == 0;
}

e2e::child network::run(int i, const std::function<int(const std::function<void()> &ready)> &fn)
{
    e2e::child c = e2e::child_start([&](const std::function<void()> &ready) {
        if (!enter(i)) {
            std::perror("setns");
            return 120;
        }
        return fn(ready);
    });
    // Recorded in the parent, for the destructor to kill and reap.
    if (c.pid > 0)
        started_.push_back(c.pid);
    return c;
}

int network::socket_in(int i, int domain, int type) const
{
    // Namespaces belong to threads, so the way back is taken from this thread's own entry. A
    // socket stays in the namespace it was created in, even after the thread returns.
    int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (self < 0)
        return -1;
    int s = netns_of(i) ? socket(domain, type | SOCK_CLOEXEC, 0) : -1;
    if (setns(self, CLONE_NEWNET) != 0)
        std::abort(); // a test left in another namespace would reach the wrong hosts
    close(self);
    return s;
}

bool network::cut(int i, int j)
{
    auto one_side = [this](int at, int peer) {
        // The table is named after the peer, so one host can be cut from several others and healed
        // from each separately. cut(0, 2) makes plaitcut2 on host 0 and plaitcut0 on host 2.
        std::string t = numbered("inet plaitcut", peer);
        std::string a = addr(peer);
        std::string script = "add table " + t + "; add chain " + t +
                             " in { type filter hook input priority 0; }; add chain " + t +
                             " out { type filter hook output priority 0; }; add rule " + t +
                             " in ip saddr " + a + " drop; add rule " + t + " out ip daddr " + a +
                             " drop";
        return command_run({"ip", "netns", "exec", ns_name(at), "nft", script}) == 0;
    };
    return one_side(i, j) && one_side(j, i);
}

bool network::heal(int i, int j)
{
    auto one_side = [this](int at, int peer) {
        return command_run({"ip", "netns", "exec", ns_name(at), "nft",
                            numbered("delete table inet plaitcut", peer)}) == 0;
    };
    // Both sides run before the results are combined, so a failure on i doesn't leave j's table in
    // place.
    bool a = one_side(i, j);
    bool b = one_side(j, i);
    return a && b;
}

} // namespace hosts
