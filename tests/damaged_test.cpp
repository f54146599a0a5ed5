// Pictures drawn here and damaged in many seeded ways: cut short, bytes flipped, segments
// dropped or repeated, sizes claimed that the data can't back. Whatever the damage, a run
// ends in one of two clean ways: status 0 with a JPEG of the size the rule gives, or status 1
// with no output file.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/clean_end.hpp"
#include "support/pictures.hpp"
#include "support/run.hpp"
#include "support/segments.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path picratio_program = PICRATIO_PROGRAM;
constexpr std::uint64_t seed = PICRATIO_TEST_SEED;

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder, a
// generator at the same seed and a count of zero. The damage a test draws therefore doesn't depend
// on which tests ran before it.
class DamagedPicture : public testing::Test {
protected:
    // Runs the command on `bytes` at `ratio_text` and checks that it ends cleanly.
    void expect_clean_run(const std::string &bytes, const std::string &what, const char *ratio_text = "0.5")
    {
        SCOPED_TRACE(what);
        write_file(folder / "damaged.jpg", bytes);
        std::error_code ignored;
        // The last run's output must be gone, or a run that fails and writes nothing would seem to
        // have left a file. The error_code form keeps a failed removal from throwing.
        fs::remove(folder / "out.jpg", ignored);
        const RunResult result = run_built_program(picratio_program, {"damaged.jpg", "out.jpg", ratio_text}, folder.path());
        // A failed ASSERT returns from this helper only: the caller's loop goes on to its next
        // picture, and the killed run is not counted in runs.
        ASSERT_FALSE(result.signaled) << "killed by signal " << result.status - 128 << "\n" << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(unclean_end(result.status, bytes, folder / "out.jpg", ratio_text), "") << result.err;
        ++runs;
    }

    static std::vector<std::string> pictures()
    {
        Image progressive = photo(40, 24);
        // With the interlace flag set, gd writes a progressive JPEG, so the decoder's multi-scan
        // path gets damaged data too.
        gdImageInterlace(progressive.get(), 1);
        return {encode_jpeg(photo(48, 32).get(), 75), encode_jpeg(progressive.get(), 75),
                encode_libjpeg(photo(24, 16).get(), JpegColours::grayscale, false)};
    }

    TemporaryFolder folder;
    std::mt19937_64 random{seed};
    int runs = 0;
};

TEST_F(DamagedPicture, CutShortAnywhere)
{
    for (const std::string &picture : pictures()) {
        // The added 1 keeps the step above zero and the cuts at 60 or fewer a picture: 1200 bytes
        // give a step of 21 and 58 cuts, from the empty file to 1197 bytes.
        const std::size_t step = picture.size() / 60 + 1;
        for (std::size_t length = 0; length < picture.size(); length += step)
            expect_clean_run(picture.substr(0, length), "cut at " + std::to_string(length));
    }
    EXPECT_GT(runs, 150);
}

TEST_F(DamagedPicture, BytesFlipped)
{
    for (const std::string &picture : pictures()) {
        std::uniform_int_distribution<std::size_t> offset(0, picture.size() - 1);
        // The mask starts at 1 because an XOR with 0 would leave the byte as it was.
        std::uniform_int_distribution<int> mask(1, 255);
        for (int i = 0; i < 70; ++i) {
            std::string damaged = picture;
            const int flips = 1 + i % 4;
            std::string what = "flipped";
            for (int flip = 0; flip < flips; ++flip) {
                const std::size_t at = offset(random);
                damaged[at] = static_cast<char>(damaged[at] ^ mask(random));
                what += ' ';  // not " " + ...: GCC 12 warns falsely (-Wrestrict) on that form
                what += std::to_string(at);
            }
            expect_clean_run(damaged, what);
        }
    }
}

TEST_F(DamagedPicture, SegmentsDroppedOrRepeated)
{
    for (const std::string &picture : pictures()) {
        const std::vector<Segment> segments = header_segments(picture);
        // The scan header has to come last in the list; a walk that stopped sooner would leave
        // later segments untried.
        ASSERT_EQ(segments.back().marker, 0xDA) << "the walk did not reach the scan";
        for (const Segment &segment : segments) {
            char name[64];
            std::snprintf(name, sizeof name, "segment 0x%02X at %zu", segment.marker, segment.offset);
            std::string dropped = picture;
            dropped.erase(segment.offset, segment.size);
            expect_clean_run(dropped, std::string(name) + " dropped");
            std::string repeated = picture;
            // The copy goes in right before the original, so the segment appears twice in a row.
            // Offsets stay right because each damage starts from a fresh copy of the picture.
            repeated.insert(segment.offset, picture, segment.offset, segment.size);
            expect_clean_run(repeated, std::string(name) + " repeated");
        }
        // A JPEG ends with the two-byte marker FF D9, which this cuts off.
        expect_clean_run(picture.substr(0, picture.size() - 2), "no end marker");
        expect_clean_run(picture + picture, "two pictures in a row");
        expect_clean_run(picture + std::string(1000, '\xFF'), "fill bytes after the end");
    }
}

// A frame header whose size the data does not back.
TEST_F(DamagedPicture, ClaimedSizes)
{
    const std::string picture = encode_jpeg(photo(48, 32).get(), 75);
    const struct {
        unsigned width, height;
        const char *ratio;
    } claims[] = {
        {0, 0, "0.5"},        {0, 32, "0.5"},       {48, 0, "0.5"},       {65535, 65535, "0.5"},
        {65501, 1, "0.5"},    {65500, 1, "1"},      {1, 65500, "1"},      {65500, 2, "0.5"},
        {3000, 2000, "0.5"},  {2000, 3000, "0.01"}, {1, 1, "0.5"},        {1, 1, "65500"},
        {65500, 8, "0.0001"}, {49, 33, "0.5"},      {4096, 4096, "0.02"},
    };
    for (const Segment &segment : header_segments(picture)) {
        if (segment.marker != 0xC0)
            continue;
        for (const auto &claim : claims) {
            std::string damaged = picture;
            // From the segment's FF byte come the marker, two length bytes and the precision, then
            // height before width, high byte first: a height of 2000 is stored as 07 D0.
            damaged[segment.offset + 5] = static_cast<char>(claim.height >> 8);
            damaged[segment.offset + 6] = static_cast<char>(claim.height & 0xFF);
            damaged[segment.offset + 7] = static_cast<char>(claim.width >> 8);
            damaged[segment.offset + 8] = static_cast<char>(claim.width & 0xFF);
            expect_clean_run(damaged, std::to_string(claim.width) + " x " + std::to_string(claim.height) + " at " + claim.ratio,
                             claim.ratio);
        }
    }
    // Without a baseline frame header (C0) the loop would try nothing and still pass; one such
    // header gives 15 runs.
    EXPECT_GT(runs, 10);
}

}  // namespace
