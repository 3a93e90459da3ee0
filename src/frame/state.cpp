// The process-wide state of the library and the names of its result codes. Everything
// here is zero when the library is loaded.
#include "plait_api.h"

extern "C" {
plait_global_t plait_global;
int32_t plait_fd;
ordtab plait_table;
ordtab plait_opc_table;
uint32_t src_act_node;
uint32_t src_std_node;
}

// A static link takes an archive's object only for a symbol it needs, and nothing needs
// the start-up's: this reference brings it, and its load-time constructor, along with the
// state that every entry point uses.
[[gnu::used]] static uint32_t (*const plait_init_kept)(void) noexcept = plait_init;

namespace {

struct code_entry {
    uint32_t code;
    const char *name;
    const char *text;
};

#define PLAIT_CODE_ENTRY_(name, value, text) {value, #name, text},
constexpr code_entry codes[] = {PLAIT_RESULT_CODES(PLAIT_CODE_ENTRY_)};
#undef PLAIT_CODE_ENTRY_

// Each code's #define, which C callers and switch statements use, has its value in the list;
// a listed name without a #define does not compile.
#define PLAIT_CODE_CHECK_(name, value, text)                                                       \
    static_assert(name == (value), #name " differs between its #define and the list");
PLAIT_RESULT_CODES(PLAIT_CODE_CHECK_)
#undef PLAIT_CODE_CHECK_

// PLAIT_OK, PLAIT_ERR_NOMEM, then every code from PLAIT_ERR_INIT on without a gap: a code
// #defined within that run cannot be missing from the list, nor two share a value.
constexpr bool codes_run_on()
{
    constexpr uint32_t n = sizeof codes / sizeof codes[0];
    if (n < 2 || codes[0].code != PLAIT_OK || codes[1].code != PLAIT_ERR_NOMEM)
        return false;
    for (uint32_t i = 2; i < n; ++i)
        if (codes[i].code != PLAIT_ERR_INIT + (i - 2))
            return false;
    return true;
}
static_assert(codes_run_on(), "the result codes are not consecutive from PLAIT_ERR_INIT");

const code_entry *code_find(uint32_t code)
{
    for (const code_entry &e : codes)
        if (e.code == code)
            return &e;
    return nullptr;
}

bool is_transport(uint32_t code)
{
    return (code & ~PLAIT_ERR_TRANSPORT_MASK) == PLAIT_ERR_TRANSPORT;
}

} // namespace

extern "C" const char *plait_result_name(uint32_t code) noexcept
{
    if (const code_entry *e = code_find(code))
        return e->name;
    return is_transport(code) ? "PLAIT_ERR_TRANSPORT" : "unknown";
}

extern "C" const char *plait_result_text(uint32_t code) noexcept
{
    if (const code_entry *e = code_find(code))
        return e->text;
    return is_transport(code) ? "transport failure" : "unknown result";
}
