// Global and per-opcode options, which decide whether the sender records a transport
// event in the history for each fragment.
#include "frame/options.h"

#include "mem/alloc.h"

namespace {

plait_opc_entry *opc_entry_find(int32_t opc) noexcept
{
    return static_cast<plait_opc_entry *>(ordtab_find(&plait_opc_table, &opc, 0));
}

} // namespace

extern "C" int plait_opc_compare(const void *entry, const void *key) noexcept
{
    // Both arguments start with the opcode word; opcodes compare as signed.
    int32_t stored = static_cast<const plait_opc_entry *>(entry)->opc;
    int32_t wanted = *static_cast<const int32_t *>(key);
    if (wanted < stored)
        return -1;
    return wanted > stored ? 1 : 0;
}

extern "C" uint32_t plait_options_set(plait_logger_fn logger, uint32_t options) noexcept
{
    if (logger != nullptr)
        plait_register_logger(logger); // a callback registered before stays
    plait_global.options = options;
    return PLAIT_OK;
}

extern "C" uint32_t plait_opc_options_set(int32_t opc, uint32_t options) noexcept
{
    if (plait_opc_entry *e = opc_entry_find(opc)) {
        e->options |= options;
        return PLAIT_OK;
    }
    auto *e = static_cast<plait_opc_entry *>(plait::mem_alloc(sizeof(plait_opc_entry)));
    if (e == nullptr)
        return PLAIT_ERR_NOMEM;
    e->opc = opc;
    e->options = options;
    if (ordtab_add(&plait_opc_table, &opc, e) != ORDTAB_SUCCESS) {
        // Not in the table, so nothing could ever free it: give it back now.
        plait::mem_free(e);
        return PLAIT_ERR_NOMEM;
    }
    return PLAIT_OK;
}

extern "C" uint32_t plait_opc_options_unset(int32_t opc, uint32_t options) noexcept
{
    plait_opc_entry *e = opc_entry_find(opc);
    if (e == nullptr)
        return PLAIT_ERR_NO_OPC;
    e->options &= ~options;
    return PLAIT_OK;
}

bool plait_opc_hist_enabled(int32_t opc) noexcept
{
    if (const plait_opc_entry *e = opc_entry_find(opc))
        return (e->options & PLAIT_OPC_OPT_HIST) != 0;
    return (plait_global.options & PLAIT_OPT_HIST) != 0;
}
