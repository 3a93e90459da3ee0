/* The public header is plain C99: this unit includes it and uses its records. */
#include <plait.h>

int plait_c99_header_sizes(void)
{
    PLAIT_HDR hdr = {0};
    plait_bucket_key key = {0};
    plait_iovec piece = {0, 0};
    return (int)(sizeof hdr + sizeof key + sizeof piece + (PLAIT_HDR_LEN == 36));
}
