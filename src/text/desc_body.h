// The body shared by the three descriptor lines. Its 13 conversions take the fields of the
// descriptor snapshot in order; the formatter writes it from those fields directly
// (desc_format).
#ifndef PLAIT_DESC_BODY_H
#define PLAIT_DESC_BODY_H

#define PLAIT_DESC_BODY                                                                            \
    "opc_ver:%d opc:%d msg_type:%d saddr(Node:%d SAP:%d) daddr(Node:%d SAP:%d) "                   \
    "sync_event:%d tstamp:%lld ha_seqno:%lld msg_id:%d rr_token:%d relate_id:%d\n"

#include <cstddef>
#include <type_traits>

namespace plait {

// Never defined: a call of it in a constant evaluation stops the compilation at a
// descriptor line whose text does not end in the body.
void desc_text_does_not_end_in_the_body() noexcept;

// A descriptor line's text, checked while compiling to be a prefix and the body; the
// prefix's length, so that the line is written without looking for the body.
struct desc_text {
    template <typename S>
    requires std::is_convertible_v<const S &, const char *>
    consteval desc_text(const S &s) : text(s), prefix(prefix_of(s)) {}
    const char *text;
    std::size_t prefix;

  private:
    static constexpr std::size_t prefix_of(const char *s)
    {
        constexpr char body[] = PLAIT_DESC_BODY;
        std::size_t len = 0;
        while (s[len] != '\0')
            ++len;
        constexpr std::size_t body_len = sizeof body - 1;
        if (len < body_len)
            desc_text_does_not_end_in_the_body();
        for (std::size_t i = 0; i < body_len; ++i)
            if (s[len - body_len + i] != body[i])
                desc_text_does_not_end_in_the_body();
        return len - body_len;
    }
};

} // namespace plait

#endif
