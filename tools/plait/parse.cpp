// The forms people type: addresses, sizes, durations.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cli.h"

namespace cli {

namespace {

bool u64_parse(const std::string &text, uint64_t *out, std::string *rest)
{
    if (text.empty() || text[0] == '-')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str())
        return false;
    *out = v;
    *rest = end;
    return true;
}

} // namespace

bool addr_parse(const std::string &text, tarn_addr *out)
{
    auto colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    uint64_t node, sap;
    std::string rest;
    if (!u64_parse(text.substr(0, colon), &node, &rest) || !rest.empty() || node > UINT32_MAX)
        return false;
    if (!u64_parse(text.substr(colon + 1), &sap, &rest) || !rest.empty() || sap > UINT32_MAX)
        return false;
    *out = tarn_addr{static_cast<uint32_t>(node), static_cast<uint32_t>(sap)};
    return true;
}

bool size_parse(const std::string &text, uint64_t *out)
{
    uint64_t v;
    std::string unit;
    if (!u64_parse(text, &v, &unit))
        return false;
    uint64_t mult = 1;
    if (unit == "k" || unit == "K" || unit == "KiB")
        mult = 1ull << 10;
    else if (unit == "m" || unit == "M" || unit == "MiB")
        mult = 1ull << 20;
    else if (unit == "g" || unit == "G" || unit == "GiB")
        mult = 1ull << 30;
    else if (!unit.empty() && unit != "B")
        return false;
    if (v > UINT64_MAX / mult)
        return false;
    *out = v * mult;
    return true;
}

bool duration_parse(const std::string &text, uint64_t *out)
{
    uint64_t v;
    std::string unit;
    if (!u64_parse(text, &v, &unit))
        return false;
    uint64_t mult;
    if (unit.empty() || unit == "ms")
        mult = 1;
    else if (unit == "s")
        mult = 1000;
    else if (unit == "m" || unit == "min")
        mult = 60000;
    else
        return false;
    if (v > UINT64_MAX / mult)
        return false;
    *out = v * mult;
    return true;
}

std::string bytes_text(double bytes)
{
    const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string result_text(uint32_t rc)
{
    char buf[160];
    if ((rc & ~PLAIT_ERR_TRANSPORT_MASK) == PLAIT_ERR_TRANSPORT)
        std::snprintf(buf, sizeof buf, "transport failure: %s",
                      std::strerror(static_cast<int>(rc & PLAIT_ERR_TRANSPORT_MASK)));
    else
        std::snprintf(buf, sizeof buf, "%s (%s)", plait_result_text(rc), plait_result_name(rc));
    return buf;
}

int send_exit_code(uint32_t rc)
{
    if ((rc & ~PLAIT_ERR_TRANSPORT_MASK) != PLAIT_ERR_TRANSPORT)
        return exit_refused;
    switch (static_cast<int>(rc & PLAIT_ERR_TRANSPORT_MASK)) {
    case ECONNREFUSED:
    case ENOENT:
        return exit_no_peer;
    case ETIMEDOUT:
    case EAGAIN:
        return exit_timeout;
    default:
        return exit_refused;
    }
}

} // namespace cli
