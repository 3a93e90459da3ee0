// Test entry point: gives the process its own transport domain and a directory for its
// history rings and socket files, so that tests running in parallel never meet, then runs
// GoogleTest.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "test_env.h"

namespace {
std::string history_dir;
}

const char *test_history_dir()
{
    return history_dir.c_str();
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    char domain[32];
    std::snprintf(domain, sizeof domain, "t%ld", static_cast<long>(getpid()));
    setenv("TARN_DOMAIN", domain, 1);
    char tmpl[] = "/tmp/plait-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 2;
    }
    history_dir = tmpl;
    setenv("CHRON_DIR", tmpl, 1);
    // The transport's socket files go there too, and with it when the tests end.
    setenv("XDG_RUNTIME_DIR", tmpl, 1);
    int rc = RUN_ALL_TESTS();
    std::string rm = "rm -rf '" + history_dir + "'";
    if (std::system(rm.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", history_dir.c_str());
    return rc;
}
