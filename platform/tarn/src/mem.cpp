// tarn in-process queues: the queues of a domain named "mem:..." hand their messages over
// in memory instead of through sockets, for tests that want the transport's semantics at
// the speed of a function call.
//
// Each queue has an inbox registered under its name. A send builds the datagram that the
// socket would carry (our header and the payload) in a block of exactly its size and
// appends it to the destination's inbox; the receiver checks it as it checks a datagram
// and keeps the block as the message's buffer, so a reader that runs past the end of a
// payload leaves the block and memory checkers see it. Inboxes are shared with senders of
// other threads: each has its own lock, and its eventfd (the queue's sock) polls readable
// while it holds messages, so the socket code's waits work unchanged.
#pragma GCC visibility push(default)
#include "tarn.h"
#include "tarn_test.h"
#pragma GCC visibility pop

#include "internal.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tarn {

// One message in an inbox: the whole datagram and the address of the queue that sent it
// (what the socket would report as the sender's name).
struct inbox_entry {
    buffer data;
    uint32_t len = 0;
    tarn_addr from{};
};

struct inbox {
    std::mutex mu;
    bool open = true;
    int ready = -1; // eventfd: readable while entries is not empty
    std::deque<inbox_entry> entries;
};

namespace {

constexpr char mem_prefix[] = "mem:";
constexpr size_t mem_prefix_len = sizeof mem_prefix - 1;

struct registry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<inbox>> names;
};

registry &reg()
{
    static registry r;
    return r;
}

// The registry key of addr in q's domain: its socket name without the leading NUL.
bool name_of(const queue &q, tarn_addr addr, std::string &out) noexcept
{
    sockaddr_un sun;
    socklen_t len;
    name_make(q, addr, sun, len);
    try {
        out.assign(sun.sun_path + 1, len - offsetof(sockaddr_un, sun_path) - 1);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Appends an entry; the inbox's eventfd turns readable with its first message.
int inbox_push(inbox &box, inbox_entry &&e) noexcept
{
    std::lock_guard<std::mutex> lock(box.mu);
    if (!box.open)
        return ECONNREFUSED;
    try {
        box.entries.push_back(std::move(e));
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    if (box.entries.size() == 1) {
        uint64_t one = 1;
        (void)!write(box.ready, &one, sizeof one);
    }
    return 0;
}

// The oldest entry, taken off; false when the inbox is empty.
bool inbox_pop(inbox &box, inbox_entry &out) noexcept
{
    std::lock_guard<std::mutex> lock(box.mu);
    if (box.entries.empty())
        return false;
    out = std::move(box.entries.front());
    box.entries.pop_front();
    if (box.entries.empty()) {
        uint64_t v;
        (void)!read(box.ready, &v, sizeof v);
    }
    return true;
}

// A block holding the datagram iov[0..count), or null on no memory.
buffer datagram_join(const iovec *iov, size_t count, uint32_t total) noexcept
{
    buffer b(static_cast<unsigned char *>(std::malloc(total == 0 ? 1 : total)));
    if (!b)
        return b;
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        if (iov[i].iov_len != 0)
            std::memcpy(b.get() + at, iov[i].iov_base, iov[i].iov_len);
        at += iov[i].iov_len;
    }
    return b;
}

} // namespace

bool domain_in_process(const char *domain, size_t len) noexcept
{
    return len >= mem_prefix_len && std::memcmp(domain, mem_prefix, mem_prefix_len) == 0;
}

int inbox_open(queue &q) noexcept
{
    q.sock = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (q.sock < 0)
        return errno;
    q.kept_ready = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (q.kept_ready < 0)
        return errno;
    q.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (q.epfd < 0)
        return errno;
    for (int fd : {q.sock, q.kept_ready}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(q.epfd, EPOLL_CTL_ADD, fd, &ev) != 0)
            return errno;
    }
    std::string name;
    if (!name_of(q, q.addr, name))
        return ENOMEM;
    std::shared_ptr<inbox> box;
    try {
        q.slots.reserve(64);
        box = std::make_shared<inbox>();
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    box->ready = q.sock;
    registry &r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    try {
        if (!r.names.emplace(name, box).second)
            return EADDRINUSE;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    q.box = std::move(box);
    return 0;
}

void inbox_close(queue &q) noexcept
{
    if (!q.box)
        return;
    std::string name;
    registry &r = reg();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        if (name_of(q, q.addr, name)) {
            auto it = r.names.find(name);
            if (it != r.names.end() && it->second == q.box)
                r.names.erase(it);
        }
    }
    // A sender that found the inbox before it left the registry is refused from now on.
    std::deque<inbox_entry> left;
    {
        std::lock_guard<std::mutex> lock(q.box->mu);
        q.box->open = false;
        left.swap(q.box->entries);
    }
    q.box.reset();
}

int inbox_send(queue &q, tarn_addr dest, const iovec *iov, size_t count) noexcept
{
    uint64_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += iov[i].iov_len;
    // What a socket could not carry either.
    if (total > large_buf_size)
        return EMSGSIZE;
    std::string name;
    if (!name_of(q, dest, name))
        return ENOMEM;
    std::shared_ptr<inbox> box;
    {
        registry &r = reg();
        std::lock_guard<std::mutex> lock(r.mu);
        auto it = r.names.find(name);
        if (it == r.names.end())
            return ECONNREFUSED;
        box = it->second;
    }
    inbox_entry e;
    e.len = static_cast<uint32_t>(total);
    e.from = q.addr;
    e.data = datagram_join(iov, count, e.len);
    if (!e.data)
        return ENOMEM;
    return inbox_push(*box, std::move(e));
}

rx inbox_take(queue &q, uint32_t *index_out, int *err) noexcept
{
    for (;;) {
        uint32_t index = slot_reserve(q);
        if (index == no_index) {
            *err = ENOMEM;
            return rx::error;
        }
        inbox_entry e;
        if (!inbox_pop(*q.box, e))
            return rx::empty;
        sockaddr_un from;
        socklen_t from_len;
        name_make(q, e.from, from, from_len);
        tarn_wire_hdr h;
        if (!datagram_check(q, e.data.get(), e.len, from, from_len, h)) {
            ++q.discarded;
            continue;
        }
        slot &s = q.slots[index];
        if (h.payload_len != 0) {
            s.payload = e.data.get() + TARN_WIRE_HDR_LEN;
            s.heap = std::move(e.data);
        }
        slot_meta_set(s, h);
        slot_take(q, index, slot_state::pending);
        *index_out = index;
        return rx::got;
    }
}

} // namespace tarn

using namespace tarn;

extern "C" int tarn_test_inject(tarn_q handle, const tarn_wire_hdr *hdr, const void *payload,
                                uint32_t len) noexcept
{
    queue *q = queue_get(handle);
    if (q == nullptr)
        return not_open();
    if (!q->in_process || hdr == nullptr || (payload == nullptr && len != 0) ||
        len > TARN_MAX_PAYLOAD)
        return fail(*q, EINVAL);
    tarn_wire_hdr h = *hdr;
    h.magic = TARN_WIRE_MAGIC;
    h.version = TARN_WIRE_VERSION;
    h.payload_len = len;
    h.dst_node = q->addr.node;
    h.dst_sap = q->addr.sap;
    inbox_entry e;
    e.len = TARN_WIRE_HDR_LEN + len;
    // The message comes from the source it names: that is what injecting is for.
    e.from = tarn_addr{h.src_node, h.src_sap};
    e.data = buffer(static_cast<unsigned char *>(std::malloc(e.len)));
    if (!e.data)
        return fail(*q, ENOMEM);
    std::memcpy(e.data.get(), &h, sizeof h);
    if (len != 0)
        std::memcpy(e.data.get() + TARN_WIRE_HDR_LEN, payload, len);
    sockaddr_un from;
    socklen_t from_len;
    name_make(*q, e.from, from, from_len);
    tarn_wire_hdr checked;
    if (!datagram_check(*q, e.data.get(), e.len, from, from_len, checked))
        return fail(*q, EINVAL);
    int err = inbox_push(*q->box, std::move(e));
    return err != 0 ? fail(*q, err) : 0;
}

extern "C" int tarn_test_local_id_next_set(tarn_q handle, uint32_t local_id) noexcept
{
    queue *q = queue_get(handle);
    if (q == nullptr)
        return not_open();
    // slot_take counts up first and skips 0.
    q->next_local_id = local_id - 1;
    return 0;
}
