// The README's console sessions, for the tests that run them as written and compare what
// the tools print with what the README shows.
#ifndef PLAIT_README_SESSION_H
#define PLAIT_README_SESSION_H

#include <string>
#include <vector>

namespace readme_session {

// The lines inside the ```console blocks of the README section that starts with heading
// (such as "## The tool"), up to the next section; empty when there is no such section.
std::vector<std::string> console_lines(const std::string &readme, const std::string &heading);

// A line with its numbers (sizes, times, addresses, pids, crc32s) and units made alike.
std::string shape(const std::string &line);

} // namespace readme_session

#endif
