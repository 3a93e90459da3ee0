// How plait stat shows counters: as text for people, as JSON for scripts, whole or as the
// change per second.
#ifndef PLAIT_CLI_STAT_PRINT_H
#define PLAIT_CLI_STAT_PRINT_H

#include <string>

#include "stat_files.h"

namespace cli {

// A process's counters as indented lines under a line naming it.
std::string stat_text(const stat_snapshot &s);
// A process's counters as one JSON object.
std::string stat_json(const stat_snapshot &s);

// The change from before to now over seconds, per second (what is held now as it is):
// one line of text, or one JSON object.
std::string stat_rate_text(const stat_snapshot &before, const stat_snapshot &now, double seconds);
std::string stat_rate_json(const stat_snapshot &before, const stat_snapshot &now, double seconds);

} // namespace cli

#endif
