// tarn: the transport's command-line helper. `tarn keygen NAME` makes a CURVE key pair
// for a host of the node table: NAME.key (the secret, readable by its owner only) and
// NAME.pub (the public key, for the node table of every host).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

namespace {

const char usage_text[] = "usage: tarn keygen NAME\n"
                          "  writes NAME.key (secret, mode 0600) and NAME.pub (public, Z85)\n";

// Prints the usage on standard error; returns the usage exit code.
int usage()
{
    std::fputs(usage_text, stderr);
    return 2;
}

// Whether arg asks for help.
bool help_asked(const char *arg)
{
    return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// Writes text and a line end to a new file of the given mode; false with errno set.
bool file_write_new(const std::string &path, const char *text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return false;
    // The mode asked for, whatever the umask says.
    std::string line = std::string(text) + "\n";
    bool ok = fchmod(fd, mode) == 0 &&
              write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
              fsync(fd) == 0;
    int err = errno;
    explicit_bzero(line.data(), line.size());
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(path.c_str());
        errno = err;
    }
    return ok;
}

int keygen(const std::string &name)
{
    char pub[41];
    char secret[41];
    if (zmq_curve_keypair(pub, secret) != 0) {
        std::fprintf(stderr, "tarn: no CURVE in this ZeroMQ: %s\n", zmq_strerror(zmq_errno()));
        return 1;
    }
    const std::string key_path = name + ".key";
    const std::string pub_path = name + ".pub";
    int rc = 0;
    if (!file_write_new(key_path, secret, 0600)) {
        std::fprintf(stderr, "tarn: %s: %s\n", key_path.c_str(), std::strerror(errno));
        rc = 1;
    } else if (!file_write_new(pub_path, pub, 0644)) {
        std::fprintf(stderr, "tarn: %s: %s\n", pub_path.c_str(), std::strerror(errno));
        unlink(key_path.c_str());
        rc = 1;
    } else {
        std::printf("wrote %s (secret) and %s (public key %s)\n", key_path.c_str(),
                    pub_path.c_str(), pub);
    }
    explicit_bzero(secret, sizeof secret);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    // Help writes no key, wherever it is asked for.
    for (int i = 1; i < argc; ++i) {
        if (help_asked(argv[i]) || (i == 1 && std::strcmp(argv[i], "help") == 0)) {
            std::fputs(usage_text, stdout);
            return 0;
        }
    }
    // A NAME that looks like an option is one we do not know; ./-x names such a file.
    if (argc != 3 || argv[2][0] == '-' || std::strcmp(argv[1], "keygen") != 0 || argv[2][0] == '\0')
        return usage();
    return keygen(argv[2]);
}
