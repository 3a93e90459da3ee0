// Waiting for a peer to close the connections a test holds.
#ifndef PLAIT_TEST_PEER_CLOSE_H
#define PLAIT_TEST_PEER_CLOSE_H

#include <cerrno>
#include <ctime>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

// Waits until the peer has closed every connection of fds (-1 entries are skipped), or
// timeout_ms passed; how many it closed. Nothing is sent.
inline int closed_by_peer(const std::vector<int> &fds, int timeout_ms)
{
    std::vector<pollfd> open;
    for (int fd : fds)
        if (fd >= 0)
            open.push_back({fd, POLLIN, 0});
    int closed = 0;
    const time_t until = time(nullptr) + timeout_ms / 1000;
    while (!open.empty() && time(nullptr) <= until) {
        if (poll(open.data(), open.size(), 1000) < 0 && errno != EINTR)
            break;
        for (size_t i = 0; i < open.size();) {
            char byte;
            if (open[i].revents == 0 || recv(open[i].fd, &byte, 1, MSG_DONTWAIT) > 0) {
                ++i;
                continue;
            }
            ++closed;
            open[i] = open.back();
            open.pop_back();
        }
    }
    return closed;
}

#endif
