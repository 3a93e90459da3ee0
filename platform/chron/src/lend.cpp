// What chron lends to other writers of files beside its rings: the checked directory, the
// facts that tell a live process from an ended one, and the guard against files cut short.
#include <cerrno>

#pragma GCC visibility push(default)
#include <chron.h>
#pragma GCC visibility pop

#include "guard.h"
#include "internal.h"

int chron_dir_open(const char *dir, int create, char *why, size_t why_len) noexcept
{
    if (why != nullptr && why_len > 0)
        why[0] = '\0';
    if (dir == nullptr)
        dir = chron_dir_get();
    return chron::dir_open_path(dir, create != 0, why, why_len);
}

uint64_t chron_proc_start(int32_t pid) noexcept
{
    return chron::proc_start_ticks(pid);
}

int chron_proc_alive(int32_t pid, uint64_t start) noexcept
{
    return chron::proc_alive(pid, start) ? 1 : 0;
}

int chron_guard_add(void *base, size_t len) noexcept
{
    if (base == nullptr || len == 0)
        return -EINVAL;
    if (int rc = chron::guard_install(); rc != 0)
        return rc;
    const int slot = chron::guard_claim();
    if (slot >= 0)
        chron::guard_arm(slot, base, len);
    return slot;
}

int chron_guard_cut(int handle) noexcept
{
    if (handle < chron::guard_writer_slots || handle >= chron::guard_slots)
        return 0;
    return chron::guard_cut(handle) ? 1 : 0;
}

void chron_guard_remove(int handle) noexcept
{
    if (handle >= chron::guard_writer_slots && handle < chron::guard_slots)
        chron::guard_disarm(handle);
}
