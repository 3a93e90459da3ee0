// What the history rings do not store about the plait library's records, derived from the
// library's own lists: the trace level of a recorded line and the name of a result code.
#ifndef CHRONREAD_LEVELS_H
#define CHRONREAD_LEVELS_H

#include <cstdint>

#include <plait.h>

namespace chronread {

// line_level's result for a text that is none of the library's recorded lines.
constexpr int level_unknown = 0;

// The trace level (PLAIT_LEVEL_INFO or PLAIT_LEVEL_ERROR) of a line the library records,
// found by matching text against the library's list of lines, or level_unknown. cut: the
// text was cut short when it was recorded, so that a line matches when the text ends early.
int line_level(const char *text, bool cut);

// Whether text could have been printed by the printf format: its literal parts match and
// each conversion (%d %u %x %s with length modifiers) matches what it can print. A final
// newline is optional; with cut, a text that ends early matches.
bool format_matches(const char *format, const char *text, bool cut);

// The name of a library result code ("PLAIT_ERR_INCOMPLETE"), or null when it is none.
const char *result_name(uint32_t code);

} // namespace chronread

#endif
