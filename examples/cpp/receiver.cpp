// receiver: the C++ version of examples/c/receiver.c, on the thin layer in plait.hpp.
//
//   receiver [ADDRESS]    node:sap (default 1:100)
//
// Waits up to ten seconds for one whole message and prints its size and checksum. The
// message is a plait::message: its fragments are released when it goes out of scope.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <plait.hpp>

// Reads "node:sap" into a; false for anything else.
static bool addr_parse(std::string_view text, tarn_addr &a)
{
    auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto field = [](std::string_view s, uint32_t &out) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return ec == std::errc{} && end == s.data() + s.size() && !s.empty();
    };
    return field(text.substr(0, colon), a.node) && field(text.substr(colon + 1), a.sap);
}

// FNV-1a, 32 bits: a checksum both sides compute the same way.
static uint32_t checksum(std::span<const std::byte> data)
{
    uint32_t h = 2166136261u;
    for (std::byte b : data)
        h = (h ^ std::to_integer<uint32_t>(b)) * 16777619u;
    return h;
}

int main(int argc, char **argv)
{
    tarn_addr addr{1, 100};
    if (argc > 2 || (argc > 1 && !addr_parse(argv[1], addr))) {
        std::fprintf(stderr, "usage: receiver [ADDRESS]  (address as node:sap)\n");
        return 2;
    }
    // Declared first, so it closes after the message below has been released.
    plait::queue q(addr);
    if (!q.is_open()) {
        std::fprintf(stderr, "receiver: cannot open %u:%u: %s\n", addr.node, addr.sap,
                     std::strerror(-q.error()));
        return 1;
    }
    std::printf("receiver: listening on %u:%u\n", addr.node, addr.sap);
    std::fflush(stdout); // a script may wait for this line before starting the sender

    // Receives and gathers fragments until one message is whole, or ten seconds pass.
    plait::gathered got = plait::receive(q.get(), 10000);
    if (!got.status) {
        int err = got.status.transport_errno();
        std::fprintf(stderr, "receiver: no message: %s\n",
                     err == ETIMEDOUT ? "timed out"
                     : err != 0       ? std::strerror(err)
                                      : got.status.text());
        return 1;
    }
    const plait::message &msg = *got.whole;
    std::span<const std::byte> payload = msg.payload();
    tarn_addr src = msg.source();
    std::printf("receiver: %zu bytes from %u:%u, checksum %08x\n", payload.size(), src.node,
                src.sap, static_cast<unsigned>(checksum(payload)));
    return 0; // got.whole releases every fragment here, then q closes
}
