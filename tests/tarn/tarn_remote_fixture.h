// Helpers of the remote-node tests: loopback ports, key pairs, node tables, and the two
// hosts of a test as forked processes.
#ifndef TARN_REMOTE_FIXTURE_H
#define TARN_REMOTE_FIXTURE_H

#include "tarn_fixture.h"
#include "test_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <zmq.h>

#include <fstream>
#include <string>
#include <vector>

// A TCP port of 127.0.0.1 that nobody listens on right now.
inline int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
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
