// plait listen: the entries of a send of several files. With --names each goes to its
// relative name below --out, its directories made as needed; a name that is absolute,
// climbs with "..", or meets a link on its way is refused. Files keep their mode's
// permission bits (set-id bits aside: a peer does not make us run its programs as us;
// and less what our umask clears) and modification time; a directory's come after what
// is in it.
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "listener.h"
#include "names.h"

namespace cli {

namespace {

// The umask this process started with: what it clears of the modes peers send, as of the
// files it makes itself, so that a peer cannot open a directory here to other users.
mode_t own_umask()
{
    static const mode_t mask = [] {
        const mode_t m = umask(022);
        umask(m);
        return m;
    }();
    return mask;
}

} // namespace

bool listener::entry_place(transfer &t, const manifest &m, std::string *why)
{
    if ((m.flags & manifest_meta) == 0)
        return true;
    t.entry_flags = m.flags;
    t.mode = m.mode & 0777 & ~own_umask();
    t.mtime.tv_sec = static_cast<time_t>(m.mtime_sec);
    t.mtime.tv_nsec = m.mtime_nsec < 1000000000u ? static_cast<long>(m.mtime_nsec) : 0;
    // A time our time_t cannot hold (a 32-bit one) is not set.
    if (static_cast<int64_t>(t.mtime.tv_sec) != m.mtime_sec)
        t.mtime.tv_nsec = UTIME_OMIT;
    if (!o_.names || o_.out == "-")
        return true;
    std::vector<std::string> parts;
    if (!relative_name_split(m.name, &parts, why))
        return false;
    t.leaf = parts.back();
    parts.pop_back();
    std::string dir_name;
    for (const auto &p : parts)
        dir_name += "/" + p;
    if (!last_place_ || dir_name != last_place_name_) {
        auto place = std::make_shared<out_dir>();
        if (!tree_dir_open(dir_.fd.get(), parts, &place->fd, why))
            return false;
        place->path = dir_.path + dir_name;
        last_place_ = std::move(place);
        last_place_name_ = dir_name;
    }
    t.place = last_place_;
    return true;
}

void listener::entry_refuse(const received &r, const manifest &m, const std::string &why)
{
    passed_set(source_key(r.from), m.transfer_id, true, m.opcode);
    tell(r.from, m.transfer_id, status_kind::refused, why);
    line("transfer from %s (%s) REFUSED: %s; no file written", addr_text(r.from).c_str(),
         printable(m.name).c_str(), why.c_str());
}

bool listener::directory_make(transfer &t, bool flushed, std::string *where)
{
    t.out.discard();
    if (!t.place) {
        *where = "nothing (directories are kept with --names)";
        return true;
    }
    unique_fd d;
    std::string why;
    const timespec times[2] = {{0, UTIME_OMIT}, t.mtime};
    if (!tree_dir_open(t.place->fd.get(), {t.leaf}, &d, &why) || fchmod(d.get(), t.mode) != 0 ||
        futimens(d.get(), times) != 0 || (!flushed && fsync(d.get()) != 0)) {
        const int e = errno;
        if (why.empty())
            why = std::string("cannot set its mode and time: ") + std::strerror(e);
        not_stored_tell(t, why);
        return false;
    }
    *where = t.place->path + "/" + t.leaf;
    return true;
}

void listener::flush_waiting()
{
    if (flush_waiting_.empty())
        return;
    std::vector<flush_wait> batch = std::move(flush_waiting_);
    flush_waiting_.clear();
    // Each file's data reaches the disk before its name, and its name before its sender
    // hears it is stored. The write-back of them all starts first, so that their flushes
    // overlap and commit together; each directory named in is flushed once.
    for (auto &w : batch)
        w.t.out.writeback_start();
    // Each flush mostly waits for the disk: a few at once take a fraction of the time.
    std::vector<int> flush_errno(batch.size());
    {
        const size_t n = batch.size() < flush_threads ? batch.size() : flush_threads;
        const auto slice = [&batch, &flush_errno, n](size_t k) {
            for (size_t i = k; i < batch.size(); i += n)
                flush_errno[i] = batch[i].t.out.flush() ? 0 : errno;
        };
        std::vector<std::thread> flushers;
        size_t k = 1;
        try {
            for (; k < n; ++k)
                flushers.emplace_back(slice, k);
        } catch (const std::exception &) {
            // No thread to be had: this one flushes what is left.
        }
        for (size_t rest = k; rest < n; ++rest)
            slice(rest);
        slice(0);
        for (auto &f : flushers)
            f.join();
    }
    std::vector<std::string> wheres(batch.size());
    std::vector<bool> ok(batch.size());
    std::map<int, int> dirs; // descriptor: the errno of its flush, 0 when it went
    for (size_t i = 0; i < batch.size(); ++i) {
        transfer &t = batch[i].t;
        if (flush_errno[i] != 0) {
            not_stored_tell(t, std::string("cannot flush it: ") + std::strerror(flush_errno[i]));
            continue;
        }
        // A directory entry's own mode and time are flushed with it.
        ok[i] =
            stored_name(t, (t.entry_flags & manifest_directory) == 0,
                        batch[i].head + " verified" + batch[i].place + batch[i].named, &wheres[i]);
        if (ok[i] && (t.entry_flags & manifest_directory) == 0)
            dirs[t.place ? t.place->fd.get() : dir_.fd.get()] = 0;
    }
    for (auto &[fd, err] : dirs)
        err = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    for (size_t i = 0; i < batch.size(); ++i) {
        transfer &t = batch[i].t;
        if (!ok[i])
            continue;
        const int err = (t.entry_flags & manifest_directory) == 0
                            ? dirs[t.place ? t.place->fd.get() : dir_.fd.get()]
                            : 0;
        if (err != 0) {
            not_stored_tell(t, std::string("cannot flush its name: ") + std::strerror(err));
            continue;
        }
        stored_tell(t, batch[i].head, batch[i].place, batch[i].named, wheres[i]);
    }
}

} // namespace cli
