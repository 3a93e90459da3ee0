// Reading the README's console sessions and making their lines comparable.
#include "readme_session.h"

#include <algorithm>

#include "tool_run.h"

namespace readme_session {

namespace {

// Takes the README's console text apart and reduces lines to a shape that can be compared between
// runs. console_lines() cuts out one section and keeps what its console blocks hold. shape() then
// replaces checksums and numbers first and units second, an order it needs because units are
// recognised by the "#" before them.
bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

std::vector<std::string> console_lines(const std::string &readme, const std::string &heading)
{
    std::vector<std::string> out;
    size_t start = readme.find("\n" + heading + "\n");
    if (start == std::string::npos)
        return out;
    size_t end = readme.find("\n## ", start + 1);
    bool in_block = false;
    for (const auto &line : tool_tests::lines_of(readme.substr(start, end - start))) {
        if (line.rfind("```", 0) == 0) {
            // A fence inside a block closes it whatever its text; outside, only "```console" opens
            // one, so blocks of other languages are skipped.
            in_block = !in_block && line == "```console";
            continue;
        }
        if (in_block)
            out.push_back(line);
    }
    return out;
}

std::string shape(const std::string &line)
{
    std::string s;
    for (size_t i = 0; i < line.size();) {
        if (line.compare(i, 6, "crc32 ") == 0 && i + 14 <= line.size() &&
            std::all_of(line.begin() + static_cast<long>(i) + 6,
                        line.begin() + static_cast<long>(i) + 14, is_hex)) {
            s += "crc32 #";
            i += 14;
        } else if (is_digit(line[i])) {
            // A dot belongs to the number only before another digit: "1.5" becomes "#", but "9."
            // becomes "#.".
            while (i < line.size() &&
                   (is_digit(line[i]) ||
                    (line[i] == '.' && i + 1 < line.size() && is_digit(line[i + 1]))))
                ++i;
            s += '#';
        } else {
            s += line[i++];
        }
    }
    for (const char *unit : {"# B", "# KiB", "# MiB", "# GiB", "# TiB"}) {
        const std::string u = unit;
        for (size_t at = s.find(u); at != std::string::npos; at = s.find(u, at + 1)) {
            const size_t end = at + u.size();
            // Without this check "# B" would also match the start of a longer word such as "#
            // Bytes".
            if (end == s.size() || s[end] == ' ' || s[end] == ')' || s[end] == '/' || s[end] == ',')
                s.replace(at, u.size(), "# U");
        }
    }
    return s;
}

} // namespace readme_session
