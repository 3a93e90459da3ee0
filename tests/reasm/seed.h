// The seed of a randomised test of the reassembly trees.
#ifndef PLAIT_TESTS_REASM_SEED_H
#define PLAIT_TESTS_REASM_SEED_H

#include <cstdint>
#include <cstdlib>
#include <random>

// PLAIT_TREE_SEED when it is set, to replay the seed that a failure printed; else a new one.
inline uint32_t tree_seed()
{
    const char *env = std::getenv("PLAIT_TREE_SEED");
    if (env != nullptr)
        return static_cast<uint32_t>(std::strtoul(env, nullptr, 10));
    return static_cast<uint32_t>(std::random_device{}());
}

#endif
