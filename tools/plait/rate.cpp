// Rate-limited lines.
#include "rate.h"

namespace cli {

namespace {

constexpr double interval = 1.0; // seconds between two lines of a kind

} // namespace

bool line_limit::allow(double now)
{
    if (now - last_ < interval) {
        ++held_;
        return false;
    }
    last_ = now;
    return true;
}

std::string line_limit::held_text()
{
    if (held_ == 0)
        return "";
    std::string s = " (and " + std::to_string(held_) + " more like it)";
    held_ = 0;
    return s;
}

} // namespace cli
