// Replays every input of the fuzz corpora through the targets' entry functions: the seed
// inputs and every input that ever found a fault, as ordinary tests in every build.
//
// The inputs that found faults are named fault-<what>:
// - sequence/fault-header-sap-unreachable-bucket: a first fragment whose header SAP differs
//   from its source's got a bucket nothing could find (fixed: refused as PLAIT_ERR_BAD_FRAG).
// - sequence/fault-drop-of-an-earlier-stored-fragment-*: plait_drop given an earlier stored
//   fragment of a completed message released it alone and left the bucket (fixed: the
//   message is released whole; see BadInput.DroppingAnEarlierFragmentOfACompletedMessage-
//   ReleasesItWhole). They broke the rules only together with local ids that came round
//   again, which the target no longer makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

std::string current_input;

void failure_record(const char *what)
{
    ADD_FAILURE() << current_input << ": " << what;
}

// Feeds each file of corpus/<target> to entry; the number of inputs replayed.
size_t replay(const char *target, int (*entry)(const uint8_t *, size_t))
{
    fuzz::failure_handler_set(failure_record);
    std::vector<fs::path> files;
    for (const auto &e : fs::directory_iterator(fs::path(PLAIT_FUZZ_CORPUS) / target))
        if (e.is_regular_file())
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path &f : files) {
        std::ifstream in(f, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        current_input = f.filename().string();
        entry(bytes.data(), bytes.size());
    }
    fuzz::failure_handler_set(nullptr);
    return files.size();
}

TEST(FuzzCorpus, SequenceInputsKeepEveryRule)
{
    EXPECT_GT(replay("sequence", plait_fuzz_sequence), 0u);
}

TEST(FuzzCorpus, PayloadInputsKeepEveryRule)
{
    EXPECT_GT(replay("payload", plait_fuzz_payload), 0u);
}

TEST(FuzzCorpus, RoundTripInputsKeepEveryRule)
{
    EXPECT_GT(replay("roundtrip", plait_fuzz_roundtrip), 0u);
}

} // namespace
