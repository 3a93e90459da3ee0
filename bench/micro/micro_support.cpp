// In-process transport and data of the microbenchmarks.
#include "micro_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "data.h"
#include "wire/hdr.h"

namespace micro {

// Gives the microbenchmarks a pair of queues within one process, and the data to send through
// them. The first call opens both queues, and later calls return the same pair. Messages go from
// tx to rx, either whole through the library or as single crafted fragments, and are then taken
// off rx one at a time. A failed step aborts the run.
queues &q()
{
    static queues qs = [] {
        queues v;
        char domain[64];
        std::snprintf(domain, sizeof domain, "plait-micro-%ld", static_cast<long>(getpid()));
        tarn_domain_set(domain);
        require(tarn_open(v.rx_addr, &v.rx) == 0 && tarn_open(v.tx_addr, &v.tx) == 0,
                "cannot open the benchmark queues");
        return v;
    }();
    return qs;
}

// Unlike assert, this still evaluates cond under NDEBUG; callers put the sends and receives
// themselves inside it.
void require(bool cond, const char *what)
{
    if (!cond) {
        std::fprintf(stderr, "bench_micro: %s\n", what);
        std::abort();
    }
}

void frag_send(const frag &f, const uint8_t *data)
{
    PLAIT_HDR h{};
    h.frag_size = f.frag_size;
    h.frag_offset = f.frag_offset;
    h.total_len = f.total_len;
    h.total_frags = f.total_frags;
    h.relate_id = f.relate_id;
    h.src_sap = q().tx_addr.sap;
    h.is_last_frag = f.is_last;
    // From here h is in network order, so the sizes below come from f.
    plait_hdr_hton(&h);
    tarn_iovec iov[2] = {{&h, PLAIT_HDR_LEN}, {const_cast<uint8_t *>(data), f.frag_size}};
    tarn_send_attrs a{};
    a.version = 1;
    a.iov = iov;
    // An empty fragment travels as the header alone.
    a.iov_count = f.frag_size != 0 ? 2 : 1;
    a.opc_ver = PLAIT_OPC_VER_MARK;
    a.sync_event = f.sync_event;
    require(tarn_send(q().tx, q().rx_addr, 7, 0, 0, nullptr, nullptr, &a) == 0,
            "tarn_send of a crafted fragment failed");
}

// The caller owns the returned message and must drop it.
tarn_msg recv_one()
{
    tarn_msg m;
    require(tarn_recv(q().rx, &m, 1000) == 0, "no message waiting");
    return m;
}

void message_send(const uint8_t *data, uint32_t len, std::vector<tarn_msg> &out)
{
    plait_iovec piece{const_cast<uint8_t *>(data), len};
    require(plait_send(q().tx, q().rx_addr, 7, &piece, 1, nullptr, nullptr) == PLAIT_OK,
            "plait_send failed");
    // Rounds up: one byte over PLAIT_MAX_FRAG_DATA gives 2 fragments, and an empty message still
    // gives one.
    uint32_t frags = len == 0 ? 1 : (len + PLAIT_MAX_FRAG_DATA - 1) / PLAIT_MAX_FRAG_DATA;
    out.clear();
    for (uint32_t i = 0; i < frags; ++i)
        out.push_back(recv_one());
}

const std::vector<uint8_t> &random_bytes(std::size_t len)
{
    static std::vector<uint8_t> d;
    // A longer request replaces the buffer and invalidates earlier pointers; a shorter one gets
    // the existing, longer buffer.
    if (d.size() < len)
        d = bench::random_make(len, 3);
    return d;
}

const std::vector<uint8_t> &text_bytes(std::size_t len)
{
    static std::vector<uint8_t> d;
    if (d.size() < len)
        d = bench::text_make(len, 4);
    return d;
}

} // namespace micro
