// Transport nodes served by the hosts of a test network: a CURVE key pair per host and a
// node table on each that lists every node at its host's address.
#ifndef PLAIT_TEST_HOSTS_CLUSTER_H
#define PLAIT_TEST_HOSTS_CLUSTER_H

#include <string>
#include <vector>

#include "network.h"

namespace hosts {

// Where node i of a cluster listens: its own port on its host's address.
inline constexpr int node_port_base = 7100;

class cluster {
  public:
    // node_hosts[i] is the host that serves nodes[i]. keyed: CURVE keys, else a plain table.
    cluster(network &net, std::vector<uint32_t> nodes, std::vector<int> node_hosts,
            bool keyed = true);

    // False, with the reason in why(), when a key or a table could not be written.
    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }

    // Host h's node table, and its key files.
    std::string table(int h) const { return net_.dir(h) + "/nodes"; }
    std::string secret_file(int h) const { return net_.dir(h) + "/host.key"; }
    std::string public_key(int h) const { return public_.at(h); }

    // Runs fn in host h with TARN_NODES naming its table.
    e2e::child run(int h, const std::function<int(const std::function<void()> &ready)> &fn);
    // Gives host h a new key pair that the other hosts' tables do not know.
    bool rekey(int h);

  private:
    bool keys_write(int h);
    bool table_write(int h);

    network &net_;
    std::vector<uint32_t> nodes_;
    std::vector<int> node_hosts_;
    bool keyed_;
    std::vector<std::string> public_;
    std::string why_;
};

// Writes a file of len bytes of harness::pattern(len, seed) in host h's directory; its
// path, or "" when it could not be written.
std::string pattern_file(const network &net, int h, const std::string &name, uint32_t len,
                         uint32_t seed);

// One round trip of a child's report: the child writes a record, the parent reads it.
class report_pipe {
  public:
    report_pipe();
    ~report_pipe();
    report_pipe(const report_pipe &) = delete;
    report_pipe &operator=(const report_pipe &) = delete;
    // In the child: writes len bytes; false on failure.
    bool put(const void *p, std::size_t len) const;
    // In the parent: reads len bytes within timeout_ms; false on time-out or EOF.
    bool get(void *p, std::size_t len, int timeout_ms) const;

  private:
    int fds_[2] = {-1, -1};
};

} // namespace hosts

#endif
