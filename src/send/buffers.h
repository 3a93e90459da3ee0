// The buffers one send allocates for itself, owned for the length of the call.
#ifndef PLAIT_SEND_BUFFERS_H
#define PLAIT_SEND_BUFFERS_H

#include "mem/alloc.h"
#include "plait_api.h"

namespace plait {

// The call's own buffers, released on every exit in the order: compressed buffer and its
// table, scatter list, header.
struct send_buffers {
    plait_iovec *ztable = nullptr;
    plait_iovec *iov = nullptr;
    uint8_t *hdr = nullptr;

    send_buffers() = default;
    send_buffers(const send_buffers &) = delete;
    send_buffers &operator=(const send_buffers &) = delete;
    ~send_buffers()
    {
        if (ztable != nullptr)
            plait_free_iovecs(ztable, PLAIT_IOV_SLOTS);
        mem_free(iov);
        mem_free(hdr);
    }
};

} // namespace plait

#endif
