// plait: move files and streams between processes through the plait library.
#include <cstdio>
#include <string>

#include "cli.h"

namespace {

// main prints this text with fputs, so a percent sign in it needs no doubling. The exit codes
// listed here have to stay in step with the cli::exit_ constants that the commands return.
const char usage[] =
    "usage: plait COMMAND [options]   (plait COMMAND --help for more)\n"
    "  listen ADDRESS        receive messages, check them and write each transfer to a file\n"
    "  send ADDRESS FILE|-   send a file or standard input, as one message or several\n"
    "  demo                  a listener and a sender process, a payload plain and compressed\n"
    "  stat [PID...]         the library's counters of running processes (--watch, --json)\n"
    "ADDRESS is node:sap (2:100, 0x40:7). Processes meet in the transport domain $TARN_DOMAIN\n"
    "(default \"default\"); the library's history goes to $CHRON_DIR (see chronread).\n"
    "Exit codes: 0 done (send: stored by the listener), 1 other failure, 2 usage, 3 no\n"
    "listener, 4 refused, 5 time-out, 6 corrupt data, 7 not stored, 130 and 143 interrupted.\n"
    "--version prints the version.\n";

} // namespace

// Picks the command by the first argument and passes on argc - 1 and argv + 1, so a command finds
// its own name in argv[0] and its options from argv[1], as if it were a program of its own. What
// it returns becomes the exit code.
int main(int argc, char **argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "demo")
        return cli::demo_main(argc - 1, argv + 1);
    if (cmd == "send")
        return cli::send_main(argc - 1, argv + 1);
    if (cmd == "listen")
        return cli::listen_main(argc - 1, argv + 1);
    if (cmd == "stat")
        return cli::stat_main(argc - 1, argv + 1);
    if (cmd == "--version" || cmd == "version")
        return cli::version_print("plait");
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(usage, stdout);
        return cli::exit_ok;
    }
    // A missing first argument and an empty one both leave cmd empty and end here. Unlike --help,
    // this path prints the usage to stderr, so stdout stays empty.
    if (cmd.empty())
        std::fputs("plait: no command\n", stderr);
    else
        std::fprintf(stderr, "plait: unknown command '%s'\n", cmd.c_str());
    std::fputs(usage, stderr);
    return cli::exit_usage;
}
