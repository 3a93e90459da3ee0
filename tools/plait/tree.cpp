// Walking the paths of a send of several files.
#include "tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>

#include "listener.h"

namespace cli {

namespace {

struct walker {
    std::vector<tree_entry> out;
    uint32_t skipped = 0;
    uint32_t failed = 0;

    void fail(const std::string &path, int e)
    {
        std::fprintf(stderr, "plait: cannot read %s: %s\n", printable(path).c_str(),
                     std::strerror(e));
        ++failed;
    }

    // Adds path, known by st, as name; a directory's contents first, in name order.
    void add(const std::string &path, const std::string &name, const struct stat &st)
    {
        if (S_ISREG(st.st_mode)) {
            out.push_back(tree_entry{path, name, false, st});
            return;
        }
        if (!S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "plait: skipping %s: not a file or a directory\n",
                         printable(path).c_str());
            ++skipped;
            return;
        }
        if (contents_add(path, name + "/"))
            out.push_back(tree_entry{path, name, true, st});
    }

    // Adds what directory path holds, each as prefix and its name; false when it could
    // not be read.
    bool contents_add(const std::string &path, const std::string &prefix)
    {
        DIR *d = opendir(path.c_str());
        if (d == nullptr) {
            fail(path, errno);
            return false;
        }
        std::vector<std::string> names;
        errno = 0;
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        const int e = errno;
        closedir(d);
        if (e != 0) {
            fail(path, e);
            return false;
        }
        std::sort(names.begin(), names.end());
        for (const auto &n : names) {
            const std::string child = path + "/" + n;
            struct stat cst;
            // A link inside the tree is not followed: it could lead anywhere, or round.
            if (lstat(child.c_str(), &cst) != 0)
                fail(child, errno);
            else
                add(child, prefix + n, cst);
        }
        return true;
    }
};

// The name an operand is sent as: its last component ("a/b/" is "b"); "" for "/", "."
// or "..", whose contents go by their own names.
std::string operand_name(const std::string &path)
{
    const size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return "";
    const size_t slash = path.rfind('/', end);
    const size_t from = slash == std::string::npos ? 0 : slash + 1;
    std::string name = path.substr(from, end - from + 1);
    return name == "." || name == ".." ? "" : name;
}

} // namespace

std::vector<tree_entry> tree_walk(const std::vector<std::string> &operands, uint32_t *skipped,
                                  uint32_t *failed)
{
    walker w;
    for (const auto &path : operands) {
        struct stat st;
        // A link named on the command line is followed, as cp does.
        if (stat(path.c_str(), &st) != 0) {
            w.fail(path, errno);
            continue;
        }
        const std::string name = operand_name(path);
        if (name.empty() && S_ISDIR(st.st_mode)) {
            w.contents_add(path, "");
            continue;
        }
        w.add(path.back() == '/' ? path.substr(0, path.find_last_not_of('/') + 1) : path, name, st);
    }
    *skipped = w.skipped;
    *failed = w.failed;
    return std::move(w.out);
}

} // namespace cli
