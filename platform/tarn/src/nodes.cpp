// tarn node table: which nodes live on other hosts, where they listen, and their keys.
#pragma GCC visibility push(default)
#include "tarn.h"
#pragma GCC visibility pop

#include "remote.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

namespace tarn {

node_table::~node_table()
{
    // A plain memset just before the memory is freed could be optimised away; explicit_bzero may
    // not be. This also wipes a table whose load failed after its secret was decoded.
    explicit_bzero(secret, sizeof secret);
}

namespace {

struct table_state {
    std::mutex mu;
    // Set once TARN_NODES has been looked at or an explicit load was attempted, whatever the
    // outcome, so the environment is consulted at most once.
    bool env_tried = false;
    // While set, load_locked refuses every change with EBUSY, the removal of the table included.
    bool frozen = false;
    // Why the load from TARN_NODES failed. It is reported only while there is no table, and an
    // explicit load clears it.
    int env_err = 0;
    std::unique_ptr<node_table> table;
    // Tables replaced by a later load: a send on another thread may still read one.
    std::vector<std::unique_ptr<node_table>> retired;
    // A fixed buffer, so that running out of memory can be recorded without allocating; longer
    // text is cut off.
    char error[512] = {};
    // What every send reads without the lock, once the table is settled.
    std::atomic<bool> resolved{false};
    std::atomic<const node_table *> current{nullptr};
    std::atomic<int> current_err{0};
};

// Makes what is under the lock what sends see.
void publish(table_state &s)
{
    s.current.store(s.table.get(), std::memory_order_release);
    s.current_err.store(s.table ? 0 : s.env_err, std::memory_order_release);
    // Stored last: a reader that sees resolved as true with acquire also sees the table and error
    // stored before it. Moving this up would let a first send take "no table, no error" for the
    // settled answer.
    s.resolved.store(s.env_tried, std::memory_order_release);
}

table_state &state()
{
    // Never destroyed: the receive thread reads the table until the process ends, after
    // the destructors of statics have run too.
    static table_state &s = *new table_state;
    return s;
}

// A load's failure: the errno, with its text kept for tarn_nodes_error.
struct load_error {
    int err = 0;
    std::string text;
};

// Returns err unchanged, so a caller can record the text and leave with one return statement.
int failed(load_error &e, int err, const std::string &where, const char *what)
{
    e.err = err;
    e.text = where + ": " + what;
    return err;
}

std::string dir_of(const std::string &path)
{
    // Keeps the slash, so that resolve_path can simply append: "/etc/tarn/nodes" gives
    // "/etc/tarn/". A bare "nodes" gives an empty string, which leaves relative names to the
    // working directory.
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string resolve_path(const std::string &base_dir, const std::string &p)
{
    return p.empty() || p[0] == '/' ? p : base_dir + p;
}

// The first 40 characters of a key file, which must be Z85; false when it has none.
bool key_text_read(int fd, char out[z85_key_len + 1])
{
    char buf[128];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    // A failed read returns -1 and is caught here together with a file that is too short.
    if (n < static_cast<ssize_t>(z85_key_len))
        return false;
    std::memcpy(out, buf, z85_key_len);
    out[z85_key_len] = '\0';
    // Anything after the key but a line end is not a key file of ours.
    const bool ok = n == static_cast<ssize_t>(z85_key_len) || buf[z85_key_len] == '\n' ||
                    buf[z85_key_len] == '\r';
    explicit_bzero(buf, sizeof buf);
    return ok;
}

bool z85_key_decode(const char *text, unsigned char out[key_bytes])
{
    // The decoder takes its length from the text, so this check is what keeps it from writing past
    // out: 40 characters decode to 32 bytes.
    if (std::strlen(text) != z85_key_len)
        return false;
    return zmq_z85_decode(out, text) != nullptr;
}

// A public key given as Z85 text or as the file holding it.
// Whoever may write the table or a public key may add a peer: only we (or root) may.
bool others_may_write(int fd)
{
    struct stat st;
    // Asks about the open descriptor, so the answer is for the very file that is then read. A
    // failing fstat counts as writable. Mode 0644 passes and 0664 does not; a file owned by
    // another user is refused whatever its mode, since its owner can change that mode.
    return fstat(fd, &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
           (st.st_uid != geteuid() && st.st_uid != 0);
}

int public_key_read(load_error &e, const std::string &where, const std::string &base,
                    const std::string &arg, node_entry &n)
{
    // The key text is tried before the path: a file name of exactly 40 characters that also
    // decodes as Z85 is taken for the key itself. Other arguments, including 40 characters that do
    // not decode, are opened as a file.
    if (arg.size() == z85_key_len && z85_key_decode(arg.c_str(), n.key)) {
        std::memcpy(n.key_z85, arg.c_str(), z85_key_len + 1);
        n.has_key = true;
        return 0;
    }
    const std::string path = resolve_path(base, arg);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return failed(e, errno, where, ("cannot read public key " + path).c_str());
    if (others_may_write(fd)) {
        close(fd);
        return failed(e, EPERM, where, ("others may write public key " + path).c_str());
    }
    bool ok = key_text_read(fd, n.key_z85);
    close(fd);
    if (!ok || !z85_key_decode(n.key_z85, n.key))
        return failed(e, EKEYREJECTED, where, ("not a public key: " + path).c_str());
    n.has_key = true;
    return 0;
}

// The secret key file: ours alone, as ssh wants a private key.
int secret_read(load_error &e, const std::string &where, const std::string &path, node_table &t)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The checks
    // below use the descriptor, so they hold for the file whose key is read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return failed(e, errno, where, ("cannot read secret key " + path).c_str());
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return failed(e, EINVAL, where, ("not a file: " + path).c_str());
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 || st.st_uid != geteuid()) {
        close(fd);
        return failed(e, EPERM, where,
                      ("secret key " + path +
                       " may be read or written by others (it must be ours, mode 0600)")
                          .c_str());
    }
    char text[z85_key_len + 1];
    bool ok = key_text_read(fd, text);
    close(fd);
    ok = ok && z85_key_decode(text, t.secret);
    if (ok) {
        char pub[z85_key_len + 1];
        // Derives the public half from the secret one, so the table file need not state it and the
        // two cannot disagree.
        ok = zmq_curve_public(pub, text) == 0 && z85_key_decode(pub, t.secret_public);
    }
    // Runs on success and failure alike, before either return, so the text of the key does not
    // stay on the stack.
    explicit_bzero(text, sizeof text);
    if (!ok)
        return failed(e, EKEYREJECTED, where, ("not a secret key: " + path).c_str());
    t.has_secret = true;
    return 0;
}

// "tcp://HOST:PORT": HOST resolved to an IPv4 address.
bool endpoint_parse(const std::string &ep, node_entry &n)
{
    static constexpr char scheme[] = "tcp://";
    if (ep.compare(0, sizeof scheme - 1, scheme) != 0)
        return false;
    const std::string rest = ep.substr(sizeof scheme - 1);
    size_t colon = rest.rfind(':');
    // Refuses a missing colon, an empty host (":5555") and an empty port ("host:").
    if (colon == std::string::npos || colon == 0 || colon + 1 >= rest.size())
        return false;
    const std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    char *end = nullptr;
    unsigned long p = std::strtoul(port.c_str(), &end, 10);
    if (*end != '\0' || p == 0 || p > 65535)
        return false;
    in_addr a{};
    // A numeric address needs no lookup. Any other host goes to the resolver, which may block;
    // this happens once, while the table loads, and the first address found is kept.
    if (inet_pton(AF_INET, host.c_str(), &a) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo *res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr)
            return false;
        // The cast holds because the hints ask for AF_INET results only.
        a = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    n.endpoint = ep;
    n.address = text;
    n.bind = "tcp://" + n.address + ":" + port;
    return true;
}

bool node_parse(const std::string &word, uint32_t &out)
{
    char *end = nullptr;
    // strtoull reports overflow only through errno, so an older value must not be left in it.
    errno = 0;
    // Base 0 also takes hexadecimal and octal: "0x10" is node 16 and "010" is node 8.
    unsigned long long v = std::strtoull(word.c_str(), &end, 0);
    // The minus sign needs its own test because strtoull accepts it and wraps:
    // "-18446744073709551615" would come out as 1. TARN_NODE_REPLY cannot be used as the number of
    // a listed node.
    if (word.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull || v == TARN_NODE_REPLY ||
        word[0] == '-')
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

std::vector<std::string> words_of(const std::string &line)
{
    std::vector<std::string> w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        if (i >= line.size() || line[i] == '#')
            break;
        size_t j = i;
        // '#' is a Z85 character: only at the start of a word does it begin a comment.
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r')
            ++j;
        w.push_back(line.substr(i, j - i));
        i = j;
    }
    return w;
}

int table_parse(const std::string &path, node_table &t, load_error &e)
{
    FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        return failed(e, errno, path, std::strerror(errno));
    std::unique_ptr<FILE, int (*)(FILE *)> closer(f, std::fclose);
    if (others_may_write(fileno(f)))
        return failed(e, EPERM, path, "others may write the node table");
    const std::string base = dir_of(path);
    std::string secret_path;
    std::string secret_where;
    char buf[1024];
    for (int line_no = 1; std::fgets(buf, sizeof buf, f) != nullptr; ++line_no) {
        const std::string where = path + ":" + std::to_string(line_no);
        const std::string line(buf);
        // Text without a newline is either the file's last line or the front of one that did not
        // fit the buffer, and feof tells them apart. Without this the remainder would be parsed as
        // a line of its own.
        if (!line.empty() && line.back() != '\n' && !std::feof(f))
            return failed(e, EINVAL, where, "line too long");
        std::string stripped = line;
        if (!stripped.empty() && stripped.back() == '\n')
            stripped.pop_back();
        std::vector<std::string> w = words_of(stripped);
        if (w.empty())
            continue;
        if (w[0] == "plain" && w.size() == 1) {
            t.plain = true;
            continue;
        }
        if (w[0] == "secret" && w.size() == 2) {
            // Only noted here and read after the whole table, since a later line may say plain. A
            // second secret line replaces the first.
            secret_path = resolve_path(base, w[1]);
            secret_where = where;
            continue;
        }
        node_entry n;
        if (w.size() < 2 || w.size() > 3 || !node_parse(w[0], n.node))
            return failed(e, EINVAL, where, "expected NODE tcp://HOST:PORT [KEY]");
        // Looks through the nodes added so far, so the second of two lines for one node fails the
        // load instead of being ignored.
        if (node_find(t, n.node) != nullptr)
            return failed(e, EINVAL, where, "node listed twice");
        if (!endpoint_parse(w[1], n))
            return failed(e, EINVAL, where, "expected an endpoint tcp://HOST:PORT");
        if (w.size() == 3) {
            if (int err = public_key_read(e, where, base, w[2], n); err != 0)
                return err;
        }
        t.nodes.push_back(std::move(n));
    }
    // Checked after the loop, so plain may stand on any line. It lifts the need for keys and
    // leaves the secret unread, but a public key that a node line does give must still have been
    // valid.
    if (t.plain)
        return 0;
    if (secret_path.empty()) {
        const char *env = getenv("TARN_SECRET_KEY");
        if (env != nullptr && env[0] != '\0') {
            // Not resolved against the table's directory, unlike a secret line: a relative path
            // here starts at the working directory.
            secret_path = env;
            secret_where = "TARN_SECRET_KEY";
        }
    }
    for (const node_entry &n : t.nodes) {
        if (!n.has_key)
            return failed(e, ENOKEY, path,
                          ("node " + std::to_string(n.node) +
                           " has no public key, and the table does not say plain")
                              .c_str());
    }
    if (secret_path.empty())
        return failed(e, ENOKEY, path,
                      "no secret key (a secret line or TARN_SECRET_KEY), and the table does "
                      "not say plain");
    return secret_read(e, secret_where, secret_path, t);
}

// Loads path into the state; under its lock. 0 or an errno.
int load_locked(table_state &s, const char *path)
{
    if (s.frozen) {
        std::snprintf(s.error, sizeof s.error,
                      "the node table is in use (a remote operation started): it stays");
        return EBUSY;
    }
    if (path == nullptr) {
        // Moving from the pointer leaves s.table null, which is how a null path removes the table.
        if (s.table)
            s.retired.push_back(std::move(s.table));
        s.error[0] = '\0';
        return 0;
    }
    load_error e;
    std::unique_ptr<node_table> t;
    try {
        // Built aside and swapped in only when complete, so a failed load leaves the earlier table
        // in force.
        t = std::make_unique<node_table>();
        int err = table_parse(path, *t, e);
        if (err != 0) {
            std::snprintf(s.error, sizeof s.error, "%s", e.text.c_str());
            return err;
        }
    } catch (const std::bad_alloc &) {
        std::snprintf(s.error, sizeof s.error, "%s: out of memory", path);
        return ENOMEM;
    }
    if (s.table)
        s.retired.push_back(std::move(s.table));
    // The push_back above may throw outside the try block, which is why both callers catch
    // bad_alloc too.
    s.table = std::move(t);
    s.error[0] = '\0';
    return 0;
}

} // namespace

const node_table *nodes_get(int *err) noexcept
{
    table_state &s = state();
    // The usual path once settled: no lock is taken. Before that, threads queue on the mutex, and
    // the first one in loads the table for the others.
    if (s.resolved.load(std::memory_order_acquire)) {
        *err = s.current_err.load(std::memory_order_acquire);
        return s.current.load(std::memory_order_acquire);
    }
    std::lock_guard<std::mutex> lock(s.mu);
    *err = 0;
    if (!s.env_tried && !s.table) {
        // Set before the attempt, so a failed load is not repeated: later calls get the same error
        // until tarn_nodes_load is called.
        s.env_tried = true;
        const char *env = getenv("TARN_NODES");
        if (env != nullptr && env[0] != '\0') {
            try {
                s.env_err = load_locked(s, env);
            } catch (const std::bad_alloc &) {
                s.env_err = ENOMEM;
            }
        }
        publish(s);
    }
    if (!s.table)
        *err = s.env_err;
    // A null result with *err at 0 means that no table is configured, not that loading failed.
    return s.table.get();
}

const node_entry *node_find(const node_table &t, uint32_t node) noexcept
{
    // The result points into t.nodes, so it holds only as long as that vector does not grow; nodes
    // are added only while a table is being parsed, before it is published.
    for (const node_entry &n : t.nodes) {
        if (n.node == node)
            return &n;
    }
    return nullptr;
}

void nodes_freeze() noexcept
{
    table_state &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // Taking the lock makes this wait for a load in progress, so a load is either complete before
    // the freeze or refused after it.
    s.frozen = true;
}

void nodes_thaw() noexcept
{
    // The lock may have been held by a thread of the parent that the child does not have.
    new (&state().mu) std::mutex;
    state().frozen = false;
}

} // namespace tarn

using namespace tarn;

extern "C" int tarn_nodes_load(const char *path) noexcept
{
    table_state &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // An explicit load stands in for TARN_NODES.
    s.env_tried = true;
    s.env_err = 0;
    int err = 0;
    try {
        err = load_locked(s, path);
    } catch (const std::bad_alloc &) {
        err = ENOMEM;
    }
    // Done after a failure as well, since env_tried and env_err have changed; the table sends see
    // is then still the earlier one, if there was one.
    publish(s);
    // Callers of the C interface get a negative errno, whereas nodes_get and load_locked use
    // positive ones.
    return err == 0 ? 0 : -err;
}

extern "C" const char *tarn_node_endpoint(uint32_t node) noexcept
{
    int err = 0;
    const node_table *t = nodes_get(&err);
    // Asking for an endpoint can itself trigger the load from TARN_NODES. A failed load, no table
    // and an unlisted node all give null here.
    const node_entry *n = t != nullptr ? node_find(*t, node) : nullptr;
    // Tables are never freed, only retired: the text stays valid.
    return n != nullptr ? n->endpoint.c_str() : nullptr;
}

extern "C" const char *tarn_nodes_error(void) noexcept
{
    // Empty after a successful load. The pointer is to the one shared buffer, which the next load
    // overwrites, so a caller that wants to keep the text must copy it.
    return state().error;
}
