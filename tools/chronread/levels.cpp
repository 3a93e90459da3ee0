// The levels and names of the plait library's records, from the library's own lists: the
// trace lines in src/frame/trace_lines.h and the result codes in include/plait.h.
#include "levels.h"

#include "frame/trace_lines.h"

namespace chronread {

namespace {

// A line the library records, as its trace list gives it.
struct known_line {
    int level;
    plait::form form;
    const char *format;
};

// Two macros are needed because each LINE_ name stands for a level, a form and a format.
// KNOWN_LINE's argument is expanded first, and only then do its commas split it into the three
// parameters here.
#define KNOWN_LINE_(level, form, format)                                                           \
    {                                                                                              \
        level, form, format                                                                        \
    }
#define KNOWN_LINE(line) KNOWN_LINE_(line)

// Every line of the library's trace list; only those of the recorded form reach a ring.
const known_line known_lines[] = {
    KNOWN_LINE(LINE_HIST_OFF),
    KNOWN_LINE(LINE_LOOKUP_KEY),
    KNOWN_LINE(LINE_DROP_STORED),
    KNOWN_LINE(LINE_DROP_GIVEN),
    KNOWN_LINE(LINE_PURGE_SAME),
    KNOWN_LINE(LINE_PURGE_ACTIVE),
    KNOWN_LINE(LINE_PURGE_STANDBY),
    KNOWN_LINE(LINE_STATE_FAILED),
    KNOWN_LINE(LINE_STATE),
    KNOWN_LINE(LINE_NOMEM_IOVECS),
    KNOWN_LINE(LINE_NOMEM_ZIOVECS),
    KNOWN_LINE(LINE_NOMEM_ZBUF),
    KNOWN_LINE(LINE_COMPRESSED),
    KNOWN_LINE(LINE_NOMEM_HDR),
    KNOWN_LINE(LINE_EMPTY_PIECES),
    KNOWN_LINE(LINE_FIRST_FRAG),
    KNOWN_LINE(LINE_LAST_FRAG),
    KNOWN_LINE(LINE_SEND_FAILED),
    KNOWN_LINE(LINE_SENT_DESC),
    KNOWN_LINE(LINE_SYNC_GATHER_FAILED),
    KNOWN_LINE(LINE_SENT_DROP_FAILED),
    KNOWN_LINE(LINE_NO_SADDR),
    KNOWN_LINE(LINE_NOT_PLAIT),
    KNOWN_LINE(LINE_UNKNOWN_HDR),
    KNOWN_LINE(LINE_NOMEM_HDR_COPY),
    KNOWN_LINE(LINE_GATHERED_DESC),
    KNOWN_LINE(LINE_GATHER_HDR),
    KNOWN_LINE(LINE_GATHER_KEY),
    KNOWN_LINE(LINE_FIRST_IS_LAST),
    KNOWN_LINE(LINE_EXT_TLVS),
    KNOWN_LINE(LINE_NOMEM_BUCKET),
    KNOWN_LINE(LINE_NOMEM_PAYLOAD),
    KNOWN_LINE(LINE_NOMEM_REFS),
    KNOWN_LINE(LINE_UNKNOWN_FRAG),
    KNOWN_LINE(LINE_LAST_TOO_EARLY),
    KNOWN_LINE(LINE_COMPLETED),
    KNOWN_LINE(LINE_BAD_FRAG),
    KNOWN_LINE(LINE_DUP_FRAG),
    KNOWN_LINE(LINE_TABLE_REFUSED),
    KNOWN_LINE(LINE_DECOMP_FAILED),
    KNOWN_LINE(LINE_Z_CORRUPT),
    KNOWN_LINE(LINE_Z_NOMEM),
    KNOWN_LINE(LINE_Z_ERROR),
};

// Hex takes letters of either case, so %x also accepts capitals.
bool is_digit(char c, bool hex)
{
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

} // namespace

bool format_matches(const char *format, const char *text, bool cut)
{
    const char *f = format;
    const char *t = text;
    while (*f != '\0') {
        // Checked before each step, so a cut text matches once everything it does hold has fitted.
        // An empty cut text therefore fits every format.
        if (*t == '\0' && cut)
            return true;
        // A doubled percent sign is a literal: it takes two characters of the format and one of
        // the text.
        if (*f != '%' || f[1] == '%') {
            if (*f == '\n' && f[1] == '\0' && *t == '\0')
                return true;
            if (*f != *t)
                return false;
            f += *f == '%' ? 2 : 1;
            ++t;
            continue;
        }
        // Skips length modifiers, a left-align flag and a width, so %-10s is handled as %s and
        // %08x as %x.
        ++f;
        while (*f == 'l' || *f == 'h' || *f == 'z' || *f == '-' || is_digit(*f, false))
            ++f;
        const char conv = *f == '\0' ? '\0' : *f++;
        // With format "%s: %u" and text "a: b: 7", ending the string after "a" fails because "b"
        // is no digit; ending it after "a: b" leaves ": 7", which matches.
        if (conv == 's') {
            // Any run of text; the shortest one that lets the rest match.
            for (const char *end = t;; ++end) {
                if (format_matches(f, end, cut))
                    return true;
                if (*end == '\0')
                    return false;
            }
        }
        if ((conv == 'd' || conv == 'i') && *t == '-')
            ++t;
        const char *digits = t;
        while (is_digit(*t, conv == 'x' || conv == 'X'))
            ++t;
        // A number needs at least one digit. The text can have ended here only just after a minus
        // sign, which is a match when it was cut.
        if (t == digits)
            return *t == '\0' && cut;
    }
    return *t == '\0' || (t[0] == '\n' && t[1] == '\0');
}

int line_level(const char *text, bool cut)
{
    // The first recorded line that fits decides, so the order of the list matters for a short cut
    // text that fits several.
    for (const known_line &k : known_lines)
        if (k.form == plait::form::recorded && format_matches(k.format, text, cut))
            return k.level;
    return level_unknown;
}

const char *result_name(uint32_t code)
{
// Each entry of the list becomes one if. These run before the transport test below, which ignores
// the bits under the mask and gives all such codes one name.
#define RESULT_NAME(name, value, text)                                                             \
    if (code == (value))                                                                           \
        return #name;
    PLAIT_RESULT_CODES(RESULT_NAME)
#undef RESULT_NAME
    if ((code & ~PLAIT_ERR_TRANSPORT_MASK) == PLAIT_ERR_TRANSPORT)
        return "PLAIT_ERR_TRANSPORT";
    return nullptr;
}

} // namespace chronread
