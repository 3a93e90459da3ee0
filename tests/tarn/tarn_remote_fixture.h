// Helpers of the remote-node tests: loopback ports, key pairs, node tables, and the two
// hosts of a test as forked processes.
#ifndef TARN_REMOTE_FIXTURE_H
#define TARN_REMOTE_FIXTURE_H

#include "tarn_fixture.h"
#include "test_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <zmq.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// A TCP port of 127.0.0.1 for a node of a test. Picked from below the range the kernel
// hands to outgoing connections, so that no connection of a test running beside takes it
// between the pick and the bind; claimed by a lock that this process (and its children)
// hold until they end, so that no other test picks it; and free right now. -1 when none
// could be had.
inline int free_port()
{
    int low = 32768;
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1)
            low = 32768;
        std::fclose(f);
    }
    const int first = low > 12000 ? low - 10000 : 1024;
    const int span = low - first;
    if (span <= 0)
        return -1;
    // One directory for the claims of every test, which stay there (at most one a port).
    const std::string dir = std::filesystem::temp_directory_path().string() + "/tarn-test-ports";
    (void)mkdir(dir.c_str(), 0700);
    uint32_t x =
        static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(time(nullptr));
    for (int tries = 0; tries < 4 * span; ++tries) {
        x = x * 1103515245u + 12345u;
        const int port = first + static_cast<int>((x >> 8) % static_cast<uint32_t>(span));
        const std::string lock = dir + "/" + std::to_string(port);
        const int lfd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lfd < 0)
            continue;
        if (flock(lfd, LOCK_EX | LOCK_NB) != 0) {
            close(lfd);
            continue;
        }
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool free_now = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0)
            close(fd);
        if (free_now)
            return port; // the lock's descriptor stays open: the claim lasts
        close(lfd);
    }
    return -1;
}

inline std::string test_dir()
{
    return test_history_dir();
}

inline bool file_put(const std::string &path, const std::string &text, mode_t mode = 0600)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = close(fd) == 0 && ok && chmod(path.c_str(), mode) == 0;
    return ok;
}

// A key pair in NAME.key and NAME.pub of the test's directory; the public key's text.
inline std::string keypair_make(const std::string &name)
{
    char pub[41];
    char secret[41];
    if (zmq_curve_keypair(pub, secret) != 0)
        return "";
    if (!file_put(test_dir() + "/" + name + ".key", std::string(secret) + "\n") ||
        !file_put(test_dir() + "/" + name + ".pub", std::string(pub) + "\n", 0644))
        return "";
    return pub;
}

// One node of a table.
struct table_node {
    uint32_t node;
    std::string host;
    int port;
    std::string key; // a .pub file's name in the test's directory, Z85 text, or "" for none
};

// Writes a node table NAME.nodes in the test's directory; its path. secret: the secret
// key file's name there ("" for none); plain adds the plain line.
inline std::string table_write(const std::string &name, const std::vector<table_node> &nodes,
                               const std::string &secret, bool plain)
{
    std::string text = "# a test's node table\n";
    if (plain)
        text += "plain\n";
    if (!secret.empty())
        text += "secret " + secret + "   # relative to the table\n";
    for (const table_node &n : nodes) {
        text += std::to_string(n.node) + " tcp://" + n.host + ":" + std::to_string(n.port);
        if (!n.key.empty())
            text += " " + n.key;
        text += "\n";
    }
    const std::string path = test_dir() + "/" + name + ".nodes";
    return file_put(path, text, 0644) ? path : "";
}

// Names of this process's threads.
inline std::vector<std::string> thread_names()
{
    std::vector<std::string> names;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        names.push_back(name);
    }
    closedir(d);
    return names;
}

#endif
