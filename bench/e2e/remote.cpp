// The node table of the benchmark's remote rows.
#include "remote.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <tarn.h>
#include <unistd.h>

#ifdef PLAIT_BENCH_HAVE_ZMQ
#include <zmq.h>
#endif

#include "e2e.h"

namespace bench {

namespace {

// A loopback TCP port that is free now; 0 when none could be had.
int port_free()
{
    // The address keeps port 0, which asks the kernel to pick a free port at bind; getsockname
    // then reads the choice back. A failed step leaves port at 0, the failure value.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0)
        close(s);
    return port;
}

// O_EXCL makes an existing path an error, so nothing is overwritten, and mode 0600 keeps the
// secret key readable by its owner only.
bool file_write(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first so that it runs even after a short or failed write.
    return close(fd) == 0 && ok;
}

} // namespace

bool remote_table_make(bool plain, std::string &dir, std::string &why)
{
    std::error_code ec;
    // mkdtemp replaces the six X in place, so the template must be a writable string; dir is set
    // only once the directory exists.
    std::string tmpl =
        (std::filesystem::temp_directory_path(ec) / "plait-bench-nodes-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        why = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    dir = tmpl;
    std::string table = plain ? "plain\n" : "secret host.key\n";
    std::string pub;
    if (!plain) {
#ifdef PLAIT_BENCH_HAVE_ZMQ
        // A CURVE key is 40 printable characters and a terminating NUL, hence 41.
        char p[41], s[41];
        if (zmq_curve_keypair(p, s) != 0 || !file_write(dir + "/host.key", std::string(s) + "\n")) {
            why = "no CURVE keys (libzmq without CURVE?)";
            return false;
        }
        // The leading space makes pub a further column of each row; both nodes get the same public
        // key, and a plain table has none.
        pub = std::string(" ") + p;
#else
        why = "built without ZeroMQ";
        return false;
#endif
    }
    const endpoints ep{};
    for (uint32_t node : {ep.remote_receiver.node, ep.remote_sender.node}) {
        const int port = port_free();
        if (port == 0) {
            why = "no free loopback port";
            return false;
        }
        table += std::to_string(node) + " tcp://127.0.0.1:" + std::to_string(port) + pub + "\n";
    }
    const std::string path = dir + "/nodes";
    if (!file_write(path, table)) {
        why = std::string("cannot write the node table: ") + std::strerror(errno);
        return false;
    }
    // Loaded last, since file_write has closed the complete table by then.
    if (int rc = tarn_nodes_load(path.c_str()); rc != 0) {
        why = std::string("tarn_nodes_load: ") + tarn_nodes_error();
        return false;
    }
    return true;
}

void remote_table_remove(const std::string &dir)
{
    std::error_code ec;
    // An empty dir means that no directory was made; the error_code overload reports a failed
    // removal without throwing.
    if (!dir.empty())
        std::filesystem::remove_all(dir, ec);
}

} // namespace bench
