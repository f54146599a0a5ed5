// Seeded random cases split into shards, separate ctest tests that run in parallel: each
// shard's cases come from the seed and the shard's number, and a failure names the seed, the
// shard, the case and what differs.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

// Runs `cases` cases of one shard: CaseMaker(seed) gives them through next(), each with a
// describe(); difference(case) says what is wrong with one, "" if nothing. Stops after five
// failures.
template <typename CaseMaker, typename Difference>
void check_shard(std::uint64_t seed, int shards, int shard, int cases, Difference difference)
{
    CaseMaker maker(seed * static_cast<std::uint64_t>(shards) + static_cast<std::uint64_t>(shard));
    int failures = 0;
    for (int n = 0; n < cases && failures < 5; ++n) {
        const auto c = maker.next();
        const std::string differs = difference(c);
        if (!differs.empty()) {
            ++failures;
            ADD_FAILURE() << "seed " << seed << ", shard " << shard << ", case " << n << ": " << c.describe()
                          << ": " << differs;
        }
    }
}
