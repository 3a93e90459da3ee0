// Start-up: the two tables and the history default, run when the library is loaded; and
// the library's version.
#include "plait_api.h"

#include "frame/counters.h"
#include "frame/optional_calls.h"

#define PLAIT_STR_(x) #x
#define PLAIT_STR(x) PLAIT_STR_(x)

extern "C" uint32_t plait_init(void) noexcept
{
    plait::counters_file_open();
    if (plait_global.initialized == 1)
        return PLAIT_OK;
    if (ordtab_create(&plait_table, 0, 10, plait_compare, 1) != ORDTAB_SUCCESS)
        return PLAIT_ERR_INIT;
    if (ordtab_create(&plait_opc_table, 10, 5, plait_opc_compare, 1) != ORDTAB_SUCCESS) {
        // The next call creates both tables anew; the first must not leak meanwhile.
        plait::table_destroy(&plait_table);
        return PLAIT_ERR_INIT;
    }
    plait_global.initialized = 1;
    plait_global.options |= PLAIT_OPT_HIST;
    return PLAIT_OK;
}

extern "C" const char *plait_version(void) noexcept
{
    return PLAIT_STR(PLAIT_VERSION_MAJOR) "." PLAIT_STR(PLAIT_VERSION_MINOR) "." PLAIT_STR(
        PLAIT_VERSION_PATCH);
}

namespace {

// Runs before the application can call in; a failure stays silent and a later
// plait_init tries again. In a static link this object is pulled in by the reference
// that src/frame/state.cpp, which every entry point needs, holds to plait_init.
__attribute__((constructor)) void plait_init_on_load()
{
    plait_init();
}

} // namespace
