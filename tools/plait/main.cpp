// plait: move files and streams between processes through the plait library.
#include <cstdio>
#include <string>

#include "cli.h"

namespace {

const char usage[] = "usage: plait COMMAND [options]   (plait COMMAND --help for more)\n"
                     "  demo     a listener and a sender process, a payload plain and compressed\n"
                     "  send     send a file or standard input as one message\n"
                     "  listen   receive messages and write each to a file\n";

} // namespace

int main(int argc, char **argv)
{
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "demo")
        return cli::demo_main(argc - 1, argv + 1);
    if (cmd == "send")
        return cli::send_main(argc - 1, argv + 1);
    if (cmd == "listen")
        return cli::listen_main(argc - 1, argv + 1);
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(usage, stdout);
        return cli::exit_ok;
    }
    std::fputs(usage, stderr);
    return cli::exit_usage;
}
