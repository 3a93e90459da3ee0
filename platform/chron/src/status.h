// What stopped this process's history, kept so that the program can ask once and say it.
#ifndef CHRON_STATUS_H
#define CHRON_STATUS_H

namespace chron {

// status_set keeps the sentence as the process's history status, unless one is kept
// already: the first problem is the one said. Allocation-free; safe from any thread.
__attribute__((format(printf, 1, 2))) void status_set(const char *fmt, ...);

// status_reset forgets the status (for tests: as if the process had just started).
void status_reset();

} // namespace chron

#endif
