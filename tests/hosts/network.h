// Test hosts: each a network namespace with an address of its own on one bridged subnet,
// so that processes of one test talk over real TCP as if on separate machines.
#ifndef PLAIT_TEST_HOSTS_NETWORK_H
#define PLAIT_TEST_HOSTS_NETWORK_H

#include <functional>
#include <string>
#include <vector>

#include "process.h"

namespace hosts {

// Namespaces and links of test networks carry this prefix and their process's pid.
inline constexpr const char *name_prefix = "plaith";

// N hosts joined by veth pairs to a bridge in a switch namespace of their own. Host i has
// 10.<k>.0.<i+1>/24, with k chosen per test process, lo up, and a runtime directory of its
// own (for the transport's local sockets, which a shared file system would otherwise
// join). Everything made is deleted by the destructor, which also kills what still runs.
class network {
  public:
    explicit network(int n);
    ~network();
    network(const network &) = delete;
    network &operator=(const network &) = delete;

    // False, with the reason in why(), when the namespaces could not be made (not root,
    // no iproute2, no namespace support).
    bool ok() const { return ok_; }
    const std::string &why() const { return why_; }

    int size() const { return static_cast<int>(hosts_.size()); }
    // Host i's address, dotted, and as a number in host order.
    std::string addr(int i) const;
    uint32_t addr_u32(int i) const;
    const std::string &ns_name(int i) const { return hosts_.at(i).ns; }
    // Host i's runtime directory (TARN_DIR and CHRON_DIR of what runs there).
    const std::string &dir(int i) const { return hosts_.at(i).dir; }

    // Forks a child that enters host i and runs fn (as e2e::child_start), with TARN_DIR and
    // CHRON_DIR set to the host's directory. The network kills it at the end if it is
    // still running.
    e2e::child run(int i, const std::function<int(const std::function<void()> &ready)> &fn);
    // Moves the calling thread into host i, with TARN_DIR and CHRON_DIR set to its
    // directory: for a child about to become a program. False with errno.
    bool enter(int i) const;
    // A socket made inside host i (the caller's own namespace is unchanged); -1.
    int socket_in(int i, int domain, int type) const;

    // Drops all traffic between hosts i and j, on both of them; heal() lets it through
    // again. False when nft failed.
    bool cut(int i, int j);
    bool heal(int i, int j);

  private:
    struct host {
        std::string ns;
        std::string dir;
    };
    bool make(int n);
    bool fail(const std::string &why);
    bool netns_of(int i) const;

    bool ok_ = false;
    std::string why_;
    std::string switch_ns_;
    std::string root_dir_;
    int subnet_ = 0;
    std::vector<host> hosts_;
    std::vector<pid_t> started_;
};

// Runs argv (no shell) and waits at most timeout_ms; its exit status, or -1.
int command_run(const std::vector<std::string> &argv, int timeout_ms = 20000);

// Deletes the namespaces of test networks whose process is gone; how many it deleted.
int stale_sweep();

} // namespace hosts

#endif
