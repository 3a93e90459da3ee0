// The public header is clean C++ too, even to a pedantic compiler.
#include <plait.h>
#include <plait.hpp>

int plait_cxx_header_sizes()
{
    plait_bucket_key key{};
    return static_cast<int>(sizeof key + sizeof(plait_bucket));
}
