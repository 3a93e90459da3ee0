// CSV output of the sweep.
#include "csv.h"

#include <cstdarg>

namespace bench {

csv_file::csv_file(const std::string &path, const std::string &about, const char *header)
    : f_(std::fopen(path.c_str(), "w"))
{
    // After a failed open nothing is written here, and ok() reports it.
    if (f_ != nullptr)
        std::fprintf(f_, "# %s\n%s\n", about.c_str(), header);
}

csv_file::~csv_file()
{
    if (f_ != nullptr)
        std::fclose(f_);
}

void csv_file::row(const char *fmt, ...)
{
    // Without an open file a row is dropped silently.
    if (f_ == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f_, fmt, ap);
    va_end(ap);
    std::fputc('\n', f_);
    // Flushing hands the row to the kernel, so it survives this process being killed.
    std::fflush(f_);
}

} // namespace bench
