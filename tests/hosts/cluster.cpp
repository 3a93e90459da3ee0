// Node tables and keys of the test hosts.
#include "cluster.h"

#include "harness.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

namespace hosts {

namespace {

// Writes text to path with the mode; false on failure.
bool file_write(const std::string &path, const std::string &text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The umask can narrow the mode given to open, and an existing file keeps its old one, so
    // fchmod sets it exactly. It stands before ok so that it runs even after a short write.
    ok = fchmod(fd, mode) == 0 && ok;
    // close comes first in the condition, so the descriptor is released whatever failed earlier.
    return close(fd) == 0 && ok;
}

} // namespace

cluster::cluster(network &net, std::vector<uint32_t> nodes, std::vector<int> node_hosts, bool keyed)
    : net_(net), nodes_(std::move(nodes)), node_hosts_(std::move(node_hosts)), keyed_(keyed),
      public_(static_cast<std::size_t>(net.size()))
{
    if (!net_.ok()) {
        why_ = net_.why();
        return;
    }
    // Every host's keys must exist before the first table is written, since each table lists the
    // public keys of all the hosts that serve nodes.
    for (int h = 0; h < net_.size() && ok(); ++h)
        if (keyed_ && !keys_write(h))
            why_ = "cannot write the keys of host " + std::to_string(h);
    for (int h = 0; h < net_.size() && ok(); ++h)
        if (!table_write(h))
            why_ = "cannot write the node table of host " + std::to_string(h);
}

bool cluster::keys_write(int h)
{
    // A CURVE key is 40 characters of Z85 text plus the terminating null.
    char pub[41], secret[41];
    if (zmq_curve_keypair(pub, secret) != 0)
        return false;
    public_.at(h) = pub;
    return file_write(secret_file(h), std::string(secret) + "\n", 0600);
}

bool cluster::table_write(int h)
{
    std::string t = "# nodes of the test network\n";
    t += keyed_ ? "secret host.key\n" : "plain\n";
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        // The port follows the node's index, not its host, so nodes sharing a host do not collide.
        // With nodes {0x10, 0x20} on hosts {0, 1}, the second line starts with 32 and gives host
        // 1's address with port 7101.
        int at = node_hosts_.at(i);
        t += std::to_string(nodes_[i]) + " tcp://" + net_.addr(at) + ":" +
             std::to_string(node_port_base + static_cast<int>(i));
        if (keyed_)
            t += " " + public_.at(at);
        t += "\n";
    }
    return file_write(table(h), t, 0644);
}

e2e::child cluster::run(int h, const std::function<int(const std::function<void()> &ready)> &fn)
{
    const std::string path = table(h);
    return net_.run(h, [&](const std::function<void()> &ready) {
        // The final 1 replaces any inherited TARN_NODES; it is set before fn runs so that fn finds
        // this host's table.
        setenv("TARN_NODES", path.c_str(), 1);
        return fn(ready);
    });
}

bool cluster::rekey(int h)
{
    // Only h's own table learns the new key: the others go on expecting the old one.
    return keys_write(h) && table_write(h);
}

std::string pattern_file(const network &net, int h, const std::string &name, uint32_t len,
                         uint32_t seed)
{
    std::vector<uint8_t> bytes = harness::pattern(len, seed);
    const std::string path = net.dir(h) + "/" + name;
    return file_write(path, std::string(bytes.begin(), bytes.end()), 0600) ? path : "";
}

report_pipe::report_pipe()
{
    if (pipe2(fds_, O_CLOEXEC) != 0)
        fds_[0] = fds_[1] = -1;
}

report_pipe::~report_pipe()
{
    for (int fd : fds_)
        if (fd >= 0)
            close(fd);
}

bool report_pipe::put(const void *p, std::size_t len) const
{
    return write(fds_[1], p, len) == static_cast<ssize_t>(len);
}

bool report_pipe::get(void *p, std::size_t len, int timeout_ms) const
{
    auto *at = static_cast<char *>(p);
    while (len > 0) {
        pollfd pfd{fds_[0], POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) != 1)
            return false;
        // A read may return part of the record: 10 bytes of 24 move at on by 10 and leave 14 to
        // wait for.
        ssize_t n = read(fds_[0], at, len);
        if (n <= 0)
            return false;
        at += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace hosts
