// A CSV file that the sweep writes row by row, so that a run cut short keeps its rows.
#ifndef PLAIT_BENCH_CSV_H
#define PLAIT_BENCH_CSV_H

#include <cstdio>
#include <string>

namespace bench {

class csv_file {
  public:
    // Creates path with a comment line (# about) and the header; ok() tells whether it could.
    csv_file(const std::string &path, const std::string &about, const char *header);
    csv_file(const csv_file &) = delete;
    csv_file &operator=(const csv_file &) = delete;
    ~csv_file();
    bool ok() const { return f_ != nullptr; }
    // Appends one printf-formatted row and a newline, flushed.
    void row(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

  private:
    std::FILE *f_;
};

} // namespace bench

#endif
