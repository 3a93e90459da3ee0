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

const char usage_text[] =
    "usage: tarn keygen NAME\n"
    "       tarn --help\n"
    "keygen writes a CURVE key pair for a host of the node table: NAME.key (the secret,\n"
    "mode 0600) and NAME.pub (the public key, Z85); it never replaces either.\n";

// A bad command line: the usage on standard error, exit code 2.
int usage(const char *what)
{
    std::fprintf(stderr, "tarn: %s\n%s", what, usage_text);
    return 2;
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
    // Help wins wherever it is on the line, and writes nothing.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 ||
            (i == 1 && std::strcmp(argv[i], "help") == 0)) {
            std::fputs(usage_text, stdout);
            return 0;
        }
    }
    if (argc < 2)
        return usage("no command");
    if (std::strcmp(argv[1], "keygen") != 0)
        return usage("unknown command");
    if (argc != 3 || argv[2][0] == '\0')
        return usage("keygen takes one NAME");
    // An option it does not know is not a name for files.
    if (argv[2][0] == '-')
        return usage("unknown option for keygen");
    return keygen(argv[2]);
}
