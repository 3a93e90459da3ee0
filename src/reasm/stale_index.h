// The incomplete buckets as a new first fragment's clean-up asks for them, so that it visits
// only the buckets it may release instead of the whole table: by source SAP and ZEL number
// (what the role rules compare), and within that by sender node, queue and sync event (what
// the same-sender rule adds). Both trees are in plait_table's own order inside each set, so
// visiting a set from its last bucket down visits it from the highest table position down.
// The nodes lie in the bucket records; nothing here allocates.
#ifndef PLAIT_STALE_INDEX_H
#define PLAIT_STALE_INDEX_H

#include <array>
#include <cstdint>

#include "reasm/bucket.h"

namespace plait {

// Enters a bucket that lies in plait_table under its gathering key (local id 0); its key
// must not change while it is indexed.
void stale_index_add(bucket_rec *r) noexcept;

// Takes a bucket out, when it completes, leaves the table or is freed; nothing when it is
// not in the index.
void stale_index_remove(bucket_rec *r) noexcept;

// The indexed buckets of one set, from the highest table position down. The cursor keeps
// the position it reached, not the bucket, so the bucket it gave may be released before
// asking for the next.
class stale_cursor {
  public:
    // Every bucket of source SAP sap and ZEL number zel.
    static stale_cursor of_group(uint32_t sap, uint32_t zel) noexcept;
    // Those of them from node on queue q with sync event sync.
    static stale_cursor of_sender(uint32_t sap, uint32_t zel, uint32_t node, tarn_q q,
                                  uint32_t sync) noexcept;

    // The next bucket down, or null when the set is done.
    bucket_rec *next() noexcept;

    using position = std::array<uint32_t, 6>;

  private:
    stale_cursor(bool by_sender, position bound, uint32_t fixed) noexcept
        : by_sender_(by_sender), bound_(bound), fixed_(fixed)
    {
    }

    bool by_sender_;
    bool started_ = false;
    position bound_; // the set's fixed words, then the last position given
    uint32_t fixed_; // leading words of bound_ that name the set
};

namespace testing {
// The clean-up of a new first fragment by a walk of the whole table, as it runs once the
// table holds buckets the library did not put there; for comparing it with the index.
void purge_by_walk(tarn_q q, tarn_msg *msg) noexcept;
} // namespace testing

} // namespace plait

#endif
