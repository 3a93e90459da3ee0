// sender: the C++ version of examples/c/sender.c, on the thin layer in plait.hpp.
//
//   sender [TO [FROM]]    addresses as node:sap (default 1:100 and 2:100)
//
// Sends a short text and a 1 MiB body as the two pieces of one message; the receiver
// gets them back joined, as one payload.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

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

// FNV-1a, 32 bits, continued from h: a checksum both sides compute the same way.
static uint32_t checksum(const void *data, std::size_t n, uint32_t h = 2166136261u)
{
    const auto *p = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

int main(int argc, char **argv)
{
    tarn_addr to{1, 100}, from{2, 100};
    if (argc > 3 || (argc > 1 && !addr_parse(argv[1], to)) ||
        (argc > 2 && !addr_parse(argv[2], from))) {
        std::fprintf(stderr, "usage: sender [TO [FROM]]  (addresses as node:sap)\n");
        return 2;
    }

    // The payload in two pieces: a heading and a body with a recognisable pattern.
    static const char heading[] = "hello from the C++ sender\n";
    std::vector<unsigned char> body(1u << 20);
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<unsigned char>(i * 31 + i / 4096);
    const plait_iovec pieces[] = {
        plait::piece(heading, sizeof heading - 1),
        plait::piece(body.data(), static_cast<uint32_t>(body.size())),
    };

    // Our own queue, closed when q goes out of scope.
    plait::queue q(from);
    if (!q.is_open()) {
        std::fprintf(stderr, "sender: cannot open %u:%u: %s\n", from.node, from.sap,
                     std::strerror(-q.error()));
        return 1;
    }

    plait::result r = plait::send(q.get(), to, 1, pieces);
    if (!r) {
        // A transport failure carries the transport's errno (ECONNREFUSED: nobody at TO).
        int err = r.transport_errno();
        std::fprintf(stderr, "sender: send to %u:%u failed: %s\n", to.node, to.sap,
                     err != 0 ? std::strerror(err) : r.text());
        return 1;
    }
    std::size_t size = sizeof heading - 1 + body.size();
    uint32_t sum = checksum(body.data(), body.size(), checksum(heading, sizeof heading - 1));
    std::printf("sender: %zu bytes to %u:%u in %zu fragments, checksum %08x\n", size, to.node,
                to.sap, (size + PLAIT_MAX_FRAG_DATA - 1) / PLAIT_MAX_FRAG_DATA,
                static_cast<unsigned>(sum));
    return 0;
}
