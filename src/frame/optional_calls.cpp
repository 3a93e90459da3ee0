// The calls beyond the contracts, reached weakly, and their fallbacks.
#include "frame/optional_calls.h"

namespace plait {

namespace {

// The smallest TLV array, the empty one: its header alone.
constexpr uint32_t tlv_min = 4;

// The contract's size of the array, when it lies within avail bytes; -1 else.
int tlv_size_checked(const void *array, uint32_t avail, uint32_t *out) noexcept
{
    // The contract's reader trusts the array's header: it must be there to be read.
    if (array == nullptr || avail < tlv_min)
        return -1;
    const uint32_t size = tlv_aligned_array_size_get(array, 1);
    if (size < tlv_min || size > avail)
        return -1;
    *out = size;
    return 0;
}

} // namespace

uint32_t msg_footprint(const tarn_msg *msg) noexcept
{
    if (&tarn_msg_footprint_get != nullptr)
        return tarn_msg_footprint_get(msg);
    return tarn_payload_len_get(msg);
}

int tlv_size_bounded(const void *array, uint32_t avail, uint32_t *out) noexcept
{
    if (&tlv_aligned_array_size_get_bounded != nullptr)
        return tlv_aligned_array_size_get_bounded(array, avail, 1, out);
    return tlv_size_checked(array, avail, out);
}

int tlv_count_bounded(const void *array, uint32_t avail, uint32_t *out) noexcept
{
    if (&tlv_aligned_array_get_num_tlvs_bounded != nullptr)
        return tlv_aligned_array_get_num_tlvs_bounded(array, avail, 1, out);
    uint32_t size = 0;
    if (tlv_size_checked(array, avail, &size) != 0)
        return -1;
    *out = tlv_aligned_array_get_num_tlvs(array, 1);
    return 0;
}

bool counters_file_possible() noexcept
{
    return &chron_dir_get != nullptr && &chron_dir_open != nullptr && &chron_guard_add != nullptr &&
           &chron_guard_remove != nullptr && &chron_proc_start != nullptr;
}

const char *hist_status_text() noexcept
{
    return &chron_status_text != nullptr ? chron_status_text() : nullptr;
}

void table_destroy(ordtab *t) noexcept
{
    if (&ordtab_destroy != nullptr)
        ordtab_destroy(t);
}

} // namespace plait
