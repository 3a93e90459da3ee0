// tarn queues: the process table of open queues, their names, opening and closing, and
// the per-queue settings.
#pragma GCC visibility push(default)
#include "tarn.h"
#include "tarn_test.h"
#pragma GCC visibility pop

#include "internal.h"
#include "shm.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

namespace tarn {

// Slots are indexed by the low bits of a handle. Both stores happen under the table's mutex:
// tarn_open fills a slot once its queue is complete, tarn_close empties it before the queue is
// deleted.
std::atomic<queue *> queue_entries[max_queues] = {};
// Goes up by one at every successful open and every close. A dest_entry remembers the value it was
// resolved at, so a difference tells dest_local to search again.
std::atomic<uint32_t> queue_table_gen{0};
// 0 means that no queue was opened yet; secret_make never returns 0, so tarn_open can use the
// value as its first-open test.
std::atomic<uint32_t> record_secret{0};

namespace {

constexpr int socket_buffer_bytes = 4 << 20;

// The mutex guards every field here and all writes to queue_entries.
struct queue_table {
    std::mutex mu;
    // The last generation used in each slot. It outlives the queue, so the next open of the slot
    // hands out a different handle.
    uint32_t generation[max_queues] = {};
    // Indexes of the open queues, in no order: what a search for a local queue walks.
    uint32_t open[max_queues] = {};
    uint32_t open_count = 0;
    char domain[max_domain_len + 1] = {}; // empty: not set by tarn_domain_set
};

queue_table &table()
{
    // Built on the first call, so it is ready even when a queue is opened from another file's
    // static initializer.
    static queue_table t;
    return t;
}

// Spares a getpid call on each search for a local queue. It is 0 until the first open and is
// stored anew in a forked child.
std::atomic<pid_t> cached_pid{0};

void pid_renew() noexcept
{
    cached_pid.store(getpid(), std::memory_order_relaxed);
}

bool domain_valid(const char *d, size_t len)
{
    // Callers measure with strnlen up to max_domain_len + 1, so an overlong name arrives as
    // exactly that length and is refused here.
    if (len == 0 || len > max_domain_len)
        return false;
    for (size_t i = 0; i < len; ++i) {
        // Bytes above 0x7F fail whichever way char is signed: they are negative and below the
        // space, or greater than '~'.
        if (d[i] <= ' ' || d[i] > '~')
            return false;
    }
    return true;
}

// Raises a socket buffer as far as we may: the forcing option for privileged processes,
// else the ordinary one, which the kernel caps at its system maximum.
void buffer_raise(int fd, int force_opt, int opt)
{
    int bytes = socket_buffer_bytes;
    if (setsockopt(fd, SOL_SOCKET, force_opt, &bytes, sizeof bytes) == 0)
        return;
    (void)setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
}

int send_timeout_apply(queue &q)
{
    struct timeval tv {};
    // 2500 ms becomes 2 s and 500000 us; tv_usec has to stay below one million.
    tv.tv_sec = static_cast<time_t>(q.send_timeout_ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((q.send_timeout_ms % 1000) * 1000);
    // 0 sends without waiting (MSG_DONTWAIT); the socket option would mean forever.
    return setsockopt(q.sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Sets up the sockets of a queue of the domain; 0 or an errno.
int queue_setup(queue &q, const char *domain, size_t dlen)
{
    // An early return leaves the descriptors made so far in q; tarn_open then drops the queue and
    // ~queue closes them.
    q.sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (q.sock < 0)
        return errno;
    // Credentials, buffer sizes and timeout are set before the name is bound, so the first
    // datagram that can arrive already finds them in force.
    int on = 1;
    if (setsockopt(q.sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return errno;
    buffer_raise(q.sock, SO_SNDBUFFORCE, SO_SNDBUF);
    buffer_raise(q.sock, SO_RCVBUFFORCE, SO_RCVBUF);
    if (send_timeout_apply(q) != 0)
        return errno;
    if (int err = queue_dir_bind(q, domain, dlen, q.sock); err != 0) {
        // Not ours to remove on close.
        q.path_len = 0;
        return err;
    }
    q.kept_ready = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (q.kept_ready < 0)
        return errno;
    // One epoll descriptor covers the socket, the kept_ready event and, through pub_listen, the
    // public listener, so a single wait sees any of them.
    q.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (q.epfd < 0)
        return errno;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = q.sock;
    if (epoll_ctl(q.epfd, EPOLL_CTL_ADD, q.sock, &ev) != 0)
        return errno;
    ev.data.fd = q.kept_ready;
    if (epoll_ctl(q.epfd, EPOLL_CTL_ADD, q.kept_ready, &ev) != 0)
        return errno;
    // Needs epfd, which it adds its socket to, and must follow queue_dir_bind: pub_connect relies
    // on a queue's file being there before it listens. It reports no failure, so a queue whose
    // public name is taken still opens, with no listener.
    pub_listen(q);
    try {
        // The exception must be caught here, since tarn_open is noexcept and would end the
        // process.
        q.slots.reserve(64);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    return 0;
}

uint32_t secret_make()
{
    uint32_t s = 0;
    // GRND_NONBLOCK makes the call fail rather than wait when the kernel's random source is not
    // ready yet; the clock and the pid are mixed instead.
    if (getrandom(&s, sizeof s, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof s))
        s = static_cast<uint32_t>(realtime_ns()) ^ static_cast<uint32_t>(getpid()) * 2654435761u;
    // Setting the low bit keeps the result from being 0, the mark for a secret not yet made.
    return s | 1u;
}

} // namespace

uint64_t env_bytes(const char *name, uint64_t fallback) noexcept
{
    const char *v = getenv(name);
    if (v == nullptr || *v == '\0')
        return fallback;
    uint64_t n = 0;
    for (const char *p = v; *p != '\0'; ++p) {
        // One character that is not a digit, as in "64M" or "-1", gives the fallback for the whole
        // text. The bound ensures that n * 10 + 9 still fits: n may be at most 1844674407370955160
        // before another digit, so 18446744073709551609 is the largest value taken.
        if (*p < '0' || *p > '9' || n > (UINT64_MAX - 9) / 10)
            return fallback;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
    }
    return n;
}

queue::~queue()
{
    // Also runs for a queue whose opening failed halfway, hence the tests of each descriptor
    // before it is closed.
    if (in_process)
        inbox_close(*this);
    remote_detach(*this);
    conns_close(*this);
    pub_close(*this);
    slots_clear(*this);
    if (epfd >= 0)
        close(epfd);
    if (kept_ready >= 0)
        close(kept_ready);
    if (ring_ready >= 0)
        close(ring_ready);
    // The file goes before the socket: while the socket is open, no other queue takes the
    // name for stale, so the file removed is ours.
    queue_dir_leave(*this);
    if (sock >= 0)
        close(sock);
}

int fail(queue &q, int err) noexcept
{
    // Kept in the queue for tarn_errno_get as well as in errno, which later calls may overwrite.
    // The -1 lets callers write "return fail(...)".
    q.last_err = err;
    errno = err;
    return -1;
}

int not_open() noexcept
{
    // There is no queue to keep the error in, so only errno carries it.
    errno = EBADF;
    return -1;
}

bool queue_fault_hit(tarn_fault_op op, queue *q, int *result) noexcept
{
    fault::point &fp = fault_of(op);
    if (!fault::hit(fp))
        return false;
    // q may be null: tarn_get_state asks for the fault before it checks the handle, so an injected
    // fault wins over EBADF.
    if (q != nullptr)
        q->last_err = fp.err;
    errno = fp.err;
    *result = fp.result;
    return true;
}

void addr_text(char *out, tarn_addr addr, char sep) noexcept
{
    static const char digits[] = "0123456789abcdef";
    uint32_t node = addr.node;
    uint32_t sap = addr.sap;
    // Writes exactly 17 characters and no NUL, filling both numbers from their last digit
    // backwards. Node 0x1001002 and sap 0x2A with '.' give "01001002.0000002a".
    for (int i = 7; i >= 0; --i) {
        out[i] = digits[node & 0xF];
        out[9 + i] = digits[sap & 0xF];
        node >>= 4;
        sap >>= 4;
    }
    out[8] = sep;
}

void name_make(const queue &q, tarn_addr addr, sockaddr_un &sun, socklen_t &len) noexcept
{
    // An in-process queue has no file, so its names take the abstract form.
    if (q.in_process) {
        abstract_name_make(q, addr, sun, len);
        return;
    }
    // "<runtime directory>/<domain>/<node>.<sap>", NUL-terminated as the kernel reports
    // it back.
    std::memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, q.path, q.path_len);
    addr_text(sun.sun_path + q.path_len, addr, '.');
    // Counts the final NUL, which the memset left in place: a path_len of 20 gives 2 + 20 + 17 + 1
    // = 40.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + q.path_len + 17 + 1);
}

bool name_is(const queue &q, tarn_addr addr, const sockaddr_un &from, socklen_t from_len) noexcept
{
    // The name is a head and 17 characters; only the tail is made here.
    const char *head = q.in_process ? q.prefix : q.path;
    const size_t head_len = q.in_process ? q.prefix_len : q.path_len;
    const size_t at = offsetof(sockaddr_un, sun_path);
    // One length serves both forms, as each has the head, the 17 characters and a single NUL. It
    // is checked first, so that the reads below stay within what the kernel filled in.
    if (from_len != static_cast<socklen_t>(at + head_len + 17 + 1))
        return false;
    char tail[17];
    addr_text(tail, addr, q.in_process ? '/' : '.');
    // An abstract name has its NUL first, a path its NUL last.
    const char *p = from.sun_path;
    if (q.in_process ? p[0] != '\0' : p[head_len + 17] != '\0')
        return false;
    if (q.in_process)
        ++p;
    return std::memcmp(p, head, head_len) == 0 && std::memcmp(p + head_len, tail, sizeof tail) == 0;
}

const void *thread_self() noexcept
{
    // Each running thread has its own copy, so the address tells threads apart without a system
    // call; the value is not used.
    static thread_local char marker;
    return &marker;
}

pid_t process_id() noexcept
{
    return cached_pid.load(std::memory_order_relaxed);
}

queue *local_queue_find(const queue &from, tarn_addr addr) noexcept
{
    queue_table &t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    const void *self = thread_self();
    pid_t pid = process_id();
    for (uint32_t i = 0; i < t.open_count; ++i) {
        queue *q = queue_entries[t.open[i]].load(std::memory_order_relaxed);
        // Only a queue opened by this very thread, in this process, counts as local. The domain
        // and the runtime directory must match too, since the same address may be open in several
        // of them. Queues inherited across a fork still carry the parent's pid and are passed
        // over.
        if (q != nullptr && q->opener == self && q->opener_pid == pid &&
            q->addr.node == addr.node && q->addr.sap == addr.sap &&
            q->prefix_len == from.prefix_len &&
            std::memcmp(q->prefix, from.prefix, from.prefix_len) == 0 &&
            q->path_len == from.path_len && std::memcmp(q->path, from.path, from.path_len) == 0)
            return q;
    }
    return nullptr;
}

dest_entry &dest_get(queue &q, tarn_addr dest) noexcept
{
    for (dest_entry &e : q.dests) {
        // A len of 0 marks an entry never filled; name_make below gives every used one a length.
        if (e.len != 0 && e.addr.node == dest.node && e.addr.sap == dest.sap)
            return e;
    }
    // Entries are replaced in turn, whether recently used or not. A reference returned earlier may
    // therefore come to describe another destination after enough misses.
    dest_entry &e = q.dests[q.dest_victim];
    q.dest_victim = (q.dest_victim + 1) % dest_cache_size;
    e.addr = dest;
    e.table_gen = 0;
    // No thread has a null marker, so dest_local searches on first use even if the generation
    // happens to be 0.
    e.thread = nullptr;
    e.local = 0;
    e.conn = -2;
    e.pub = false;
    // -2 means not looked up yet, which pub_conn_of keeps apart from -1, looked up and not found.
    e.pub_conn = -2;
    name_make(q, dest, e.sun, e.len);
    return e;
}

queue *dest_local(queue &q, dest_entry &e) noexcept
{
    // Opens and closes count up the generation before the table changes under the lock;
    // a queue that this thread opened is counted before its open returned.
    uint32_t gen = queue_table_gen.load(std::memory_order_acquire);
    const void *self = thread_self();
    pid_t pid = process_id();
    if (e.table_gen != gen || e.thread != self || e.pid != pid) {
        queue *local = local_queue_find(q, e.addr);
        // Having no local queue is remembered too, as 0, so a remote destination costs one search
        // per change of the table, not one per send. The handle is kept rather than a pointer,
        // which a close would leave dangling.
        e.local = local != nullptr ? local->handle : 0;
        e.table_gen = gen;
        e.thread = self;
        e.pid = pid;
    }
    return e.local != 0 ? queue_get(e.local) : nullptr;
}

uint32_t msg_id_next(queue &q) noexcept
{
    // The counter wraps from 0xFFFFFFFF to 1, so 0 is never given out as an id.
    if (++q.next_msg_id == 0)
        q.next_msg_id = 1;
    return q.next_msg_id;
}

uint16_t options_find(const queue &q, uint32_t opc) noexcept
{
    // The list is sorted by opc and holds one entry for each, as tarn_options_set keeps it. A
    // result of 0 means no options, since zero is never stored.
    auto it = std::lower_bound(q.options.begin(), q.options.end(), opc,
                               [](const auto &e, uint32_t k) { return e.first < k; });
    if (it == q.options.end() || it->first != opc)
        return 0;
    return it->second;
}

int64_t monotonic_ns() noexcept
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before the multiplication, which would overflow a 32-bit time_t.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t realtime_ns() noexcept
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t deadline_after(int64_t timeout_ms) noexcept
{
    // Any negative timeout means no deadline and becomes -1. Otherwise 1500 ms is now plus
    // 1500000000 ns, on the monotonic clock, so setting the system time does not move it.
    if (timeout_ms < 0)
        return -1;
    return monotonic_ns() + timeout_ms * 1000000;
}

} // namespace tarn

using namespace tarn;

extern "C" int tarn_domain_set(const char *domain) noexcept
{
    queue_table &t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    // Null drops the name set earlier, and later opens look at TARN_DOMAIN again. Queues already
    // open keep the prefix they copied.
    if (domain == nullptr) {
        t.domain[0] = '\0';
        return 0;
    }
    size_t len = strnlen(domain, max_domain_len + 1);
    if (!domain_valid(domain, len)) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(t.domain, domain, len);
    t.domain[len] = '\0';
    return 0;
}

extern "C" int tarn_open(tarn_addr addr, tarn_q *qout) noexcept
{
    fault::point &fp = fault_of(TARN_FAULT_OPEN);
    if (fault::hit(fp)) {
        errno = fp.err;
        return fp.result;
    }
    // Errors are returned here as negated errno values, not as -1 with errno set like in the calls
    // below.
    if (qout == nullptr || addr.node == TARN_NODE_REPLY)
        return -EINVAL;
    // Declared before the lock, so that on an error return the mutex is released first and the
    // queue is destroyed without it.
    std::unique_ptr<queue> q(new (std::nothrow) queue);
    if (!q)
        return -ENOMEM;
    q->addr = addr;
    q->euid = geteuid();
    q->opener = thread_self();
    q->large.limit_set(env_bytes("TARN_RECV_POOL_BYTES", default_pool_bytes));
    shm_settings_init(*q);

    queue_table &t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    // True once per process, as the lock is held, so the fork handler is registered a single time.
    // The pid has to be stored before opener_pid reads it below.
    if (record_secret.load(std::memory_order_relaxed) == 0) {
        record_secret.store(secret_make(), std::memory_order_relaxed);
        // A forked child is another process: it must not take its parent's queues for its
        // own when it looks for a local receiver.
        pid_renew();
        (void)pthread_atfork(nullptr, nullptr, pid_renew);
    }
    q->opener_pid = process_id();
    // The name from tarn_domain_set comes first, then the environment, then "default". The pointer
    // may lead into the table, which the lock keeps unchanged while it is used.
    const char *domain = t.domain;
    if (domain[0] == '\0') {
        domain = getenv("TARN_DOMAIN");
        if (domain == nullptr || domain[0] == '\0')
            domain = "default";
    }
    size_t dlen = strnlen(domain, max_domain_len + 1);
    if (!domain_valid(domain, dlen))
        return -EINVAL;
    // For "default" the prefix is "tarn/default/" and prefix_len 13.
    q->prefix_len = static_cast<size_t>(
        std::snprintf(q->prefix, sizeof q->prefix, "tarn/%.*s/", static_cast<int>(dlen), domain));

    uint32_t index = 0;
    // Takes the lowest free slot; the lock, held until the queue is stored, keeps it free
    // meanwhile.
    while (index < max_queues && queue_entries[index].load(std::memory_order_relaxed) != nullptr)
        ++index;
    if (index == max_queues)
        return -EMFILE;
    q->in_process = domain_in_process(domain, dlen);
    int err = q->in_process ? inbox_open(*q) : queue_setup(*q, domain, dlen);
    if (err == 0)
        err = remote_attach(*q);
    if (err != 0)
        return -err;
    // Generations keep handles of closed queues from naming a later queue in the slot.
    uint32_t gen = t.generation[index] + 1;
    // Keeps the handle within a positive int. Starting over at 1 and not 0 means a handle is never
    // 0, which dest_entry uses for "no local queue".
    if (gen > 0x7FFFFFFFu / max_queues)
        gen = 1;
    t.generation[index] = gen;
    // The slot sits in the low bits and the generation above them. If max_queues were 256,
    // generation 3 in slot 5 would give 773, and 773 & 255 is 5 again.
    q->handle = static_cast<tarn_q>(gen * max_queues + index);
    *qout = q->handle;
    queue_table_gen.fetch_add(1, std::memory_order_acq_rel);
    t.open[t.open_count++] = index;
    // Nothing can fail from here on, so the table takes over ownership. The release order lets a
    // thread that loads the pointer with acquire see the finished queue.
    queue_entries[index].store(q.release(), std::memory_order_release);
    return 0;
}

extern "C" int tarn_close(tarn_q handle) noexcept
{
    queue_table &t = table();
    queue *q = nullptr;
    {
        std::lock_guard<std::mutex> lock(t.mu);
        // Looked up under the lock, so that of two closes of one handle only the first finds the
        // queue and the second gets EBADF.
        q = queue_get(handle);
        if (q == nullptr)
            return not_open();
        const uint32_t index = static_cast<uint32_t>(handle) & (max_queues - 1);
        queue_table_gen.fetch_add(1, std::memory_order_acq_rel);
        for (uint32_t i = 0; i < t.open_count; ++i) {
            if (t.open[i] == index) {
                // The last index fills the gap: removing 4 from {4, 7, 2} leaves {2, 7}.
                t.open[i] = t.open[--t.open_count];
                break;
            }
        }
        queue_entries[index].store(nullptr, std::memory_order_release);
    }
    // Runs after the lock is released, so closing connections and files does not hold up other
    // opens and closes.
    delete q;
    return 0;
}

extern "C" int tarn_errno_get(tarn_q handle) noexcept
{
    fault::point &fp = fault_of(TARN_FAULT_ERRNO_GET);
    if (fault::hit(fp)) {
        errno = fp.err;
        return fp.result;
    }
    queue *q = queue_get(handle);
    // The error number itself is the result, EBADF for a handle that names no queue.
    return q == nullptr ? EBADF : q->last_err;
}

extern "C" uint16_t tarn_options_get(tarn_q handle, uint32_t opc) noexcept
{
    fault::point &fp = fault_of(TARN_FAULT_OPTIONS_GET);
    if (fault::hit(fp)) {
        errno = fp.err;
        return static_cast<uint16_t>(fp.result);
    }
    queue *q = queue_get(handle);
    return q == nullptr ? 0 : options_find(*q, opc);
}

extern "C" int tarn_options_set(tarn_q handle, uint32_t opc, uint16_t options) noexcept
{
    queue *q = queue_get(handle);
    if (q == nullptr)
        return not_open();
    auto &v = q->options;
    // Finds either the entry or the place where it belongs, so inserting there keeps the order
    // that options_find searches by.
    auto it = std::lower_bound(v.begin(), v.end(), opc,
                               [](const auto &e, uint32_t k) { return e.first < k; });
    if (it != v.end() && it->first == opc) {
        // Setting 0 removes the entry, and reading it afterwards gives 0 just the same.
        if (options == 0)
            v.erase(it);
        else
            it->second = options;
        return 0;
    }
    if (options == 0)
        return 0;
    try {
        v.insert(it, {opc, options});
    } catch (const std::bad_alloc &) {
        return fail(*q, ENOMEM);
    }
    return 0;
}

extern "C" uint32_t tarn_sap_get(tarn_q handle) noexcept
{
    fault::point &fp = fault_of(TARN_FAULT_SAP_GET);
    if (fault::hit(fp)) {
        errno = fp.err;
        return static_cast<uint32_t>(fp.result);
    }
    queue *q = queue_get(handle);
    return q == nullptr ? 0 : q->addr.sap;
}

extern "C" int tarn_get_state(tarn_q handle, uint32_t *state) noexcept
{
    queue *q = queue_get(handle);
    if (int r; queue_fault_hit(TARN_FAULT_GET_STATE, q, &r))
        return r;
    if (q == nullptr)
        return not_open();
    if (state == nullptr)
        return fail(*q, EINVAL);
    *state = q->state;
    return 0;
}

extern "C" int tarn_state_set(tarn_q handle, uint32_t state) noexcept
{
    queue *q = queue_get(handle);
    if (q == nullptr)
        return not_open();
    q->state = state;
    return 0;
}

extern "C" int tarn_sync_timeout_set(tarn_q handle, uint32_t timeout_ms) noexcept
{
    queue *q = queue_get(handle);
    if (q == nullptr)
        return not_open();
    // Unlike the send timeout, where 0 means not to wait, 0 is refused here.
    if (timeout_ms == 0)
        return fail(*q, EINVAL);
    q->sync_timeout_ms = timeout_ms;
    return 0;
}

extern "C" int tarn_send_timeout_set(tarn_q handle, uint32_t timeout_ms) noexcept
{
    queue *q = queue_get(handle);
    if (q == nullptr)
        return not_open();
    uint32_t old = q->send_timeout_ms;
    // Stored first because send_timeout_apply reads it from the queue; if the socket refuses it,
    // the old value is put back so that both still agree.
    q->send_timeout_ms = timeout_ms;
    // An in-process send never waits: its destination's inbox always takes it.
    if (!q->in_process && send_timeout_apply(*q) != 0) {
        int err = errno;
        q->send_timeout_ms = old;
        return fail(*q, err);
    }
    return 0;
}

extern "C" int tarn_notify_peer_set(tarn_q handle, tarn_addr peer) noexcept
{
    queue *q = queue_get(handle);
    if (q == nullptr)
        return not_open();
    if (peer.node == TARN_NODE_REPLY)
        return fail(*q, EINVAL);
    q->notify_peer = peer;
    q->has_notify_peer = true;
    return 0;
}

extern "C" int tarn_allow_other_users(tarn_q handle, int allow) noexcept
{
    queue *q = queue_get(handle);
    if (q == nullptr)
        return not_open();
    // Read by user_ok at each check, so a change counts from the next one on. Without it, a queue
    // still sends to root's queues but takes nothing from them unless it runs as root itself.
    q->allow_other_users = allow != 0;
    return 0;
}

extern "C" uint32_t tarn_live_count(tarn_q handle) noexcept
{
    queue *q = queue_get(handle);
    return q == nullptr ? 0 : q->live;
}

extern "C" uint32_t tarn_discarded_count(tarn_q handle) noexcept
{
    queue *q = queue_get(handle);
    return q == nullptr ? 0 : q->discarded + remote_discarded(*q);
}

extern "C" int tarn_recv_pool_limit_set(tarn_q handle, uint64_t bytes) noexcept
{
    queue *q = queue_get(handle);
    if (q == nullptr)
        return not_open();
    // Lowering the limit unmaps wholly free slabs at once; buffers still held are not touched.
    q->large.limit_set(bytes);
    return 0;
}

extern "C" int tarn_test_pool_free(tarn_q handle, uint32_t *large, uint32_t *small) noexcept
{
    queue *q = queue_get(handle);
    if (q == nullptr)
        return not_open();
    // Either pointer may be null when that count is not wanted.
    if (large != nullptr)
        *large = q->large.free_count();
    if (small != nullptr)
        *small = q->copies.free_count();
    return 0;
}
