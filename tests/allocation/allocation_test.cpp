// Every allocation of a run fails once, in a run of its own: the picture as its own output, at
// ratios 1, 0.5 and 2. Each run must end either with status 0 and a good copy (the size the
// rule gives, the orientation and profile carried), or with no signal, the picture exactly as
// it was, and status 1, or 255 with the open error when the allocation was the one opening
// the file.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "exif.hpp"
#include "metadata.hpp"
#include "ratio.hpp"
#include "support/pictures.hpp"
#include "support/run.hpp"
#include "support/segments.hpp"
#include "target_size.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path failing_program = PICRATIO_FAILING_ALLOCATION_PROGRAM;

RunResult run_failing(unsigned long call, const char *ratio, const fs::path &folder)
{
    const std::string number = std::to_string(call);
    setenv("PICRATIO_FAIL_ALLOCATION", number.c_str(), 1);
    RunResult result = run_built_program(failing_program, {"p.jpg", "p.jpg", ratio}, folder);
    unsetenv("PICRATIO_FAIL_ALLOCATION");
    return result;
}

struct AllocationCount {
    unsigned long all = 0;
    unsigned long before_main = 0;  // made by the libraries' initializers
};

AllocationCount allocations_of_a_run(const char *ratio, const fs::path &folder)
{
    setenv("PICRATIO_COUNT_ALLOCATIONS", "1", 1);
    const RunResult result = run_built_program(failing_program, {"p.jpg", "p.jpg", ratio}, folder);
    unsetenv("PICRATIO_COUNT_ALLOCATIONS");
    EXPECT_EQ(result.status, 0) << result.err;
    AllocationCount count;
    if (std::sscanf(result.err.c_str(), "allocations: %lu, before main: %lu", &count.all, &count.before_main) != 2)
        ADD_FAILURE() << "no allocation count in: " << result.err;
    return count;
}

TEST(AllocationFailure, NeverLosesThePicture)
{
    const std::string profile = test_profile("RGB ", 600);
    const std::string picture = with_segments(encode_jpeg(photo(64, 48).get(), 85),
                                              segment(0xE1, exif_payload(false, {{orientation_tag, 3, 1, 6}})) +
                                                  icc_chunk(1, 1, profile));
    TemporaryFolder folder;
    for (const char *ratio : {"1", "0.5", "2"}) {
        write_file(folder / "p.jpg", picture);
        const AllocationCount count = allocations_of_a_run(ratio, folder.path());
        ASSERT_GT(count.all, 10u) << "the allocations are not being counted";
        const unsigned long allocations = count.all;
#if PICRATIO_SWEEP_START_UP
        // With the codecs linked in, only the C library's start-up could allocate before
        // main, and a failure there must end as cleanly as any other.
        const unsigned long first = 1;
#else
        // The shared libgd loads image libraries whose initializers allocate before main and
        // end the process when that fails; those calls are theirs, not the command's.
        const unsigned long first = count.before_main + 1;
#endif
        const double value = picratio::read_ratio(ratio);
        const int width = picratio::target_side(value, 64).pixels, height = picratio::target_side(value, 48).pixels;
        int successes = 0, failures = 0;
        // One beyond the last, where nothing fails, must succeed like a plain run.
        for (unsigned long call = first; call <= allocations + 1; ++call) {
            SCOPED_TRACE(testing::Message() << "ratio " << ratio << ", allocation " << call << " of " << allocations << " failing");
            write_file(folder / "p.jpg", picture);
            const RunResult result = run_failing(call, ratio, folder.path());
            ASSERT_FALSE(result.signaled) << result.err;
            const std::string after = read_file(folder / "p.jpg");
            if (result.status != 0) {
                ++failures;
                if (result.status != 1) {
                    ASSERT_TRUE(result.status == 255 && result.out == "p.jpg open error!\n")
                        << "status " << result.status << ", standard output: " << result.out << "; " << result.err;
                }
                ASSERT_TRUE(after == picture) << "status " << result.status << " with the picture changed; " << result.err;
                continue;
            }
            ++successes;
            const auto written = read_jpeg_header(after);
            ASSERT_TRUE(written) << "status 0 without a JPEG; " << result.err;
            ASSERT_EQ(written->width, width);
            ASSERT_EQ(written->height, height);
            ASSERT_TRUE(decode_jpeg(folder / "p.jpg")) << "status 0 with a copy that can't be decoded";
            std::FILE *copy = std::fopen((folder / "p.jpg").c_str(), "rb");
            const picratio::CarriedMetadata carried = picratio::read_carried_metadata(copy);
            std::fclose(copy);
            ASSERT_EQ(carried.orientation, 6) << "status 0 with the orientation lost";
            ASSERT_TRUE(profile_of(carried) == profile) << "status 0 with the profile lost";
        }
        EXPECT_GT(failures, 0);
        EXPECT_GT(successes, 0);
        std::printf("ratio %s: %lu allocations (%lu before main), failing from number %lu: %d runs succeeded, %d failed cleanly\n",
                    ratio, allocations, count.before_main, first, successes, failures);
    }
}

}  // namespace
