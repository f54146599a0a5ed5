// The command end to end: each row runs the built picratio on pictures drawn here and checks
// its standard output, standard error, exit status and files.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pictures.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path picratio_program = PICRATIO_PROGRAM;
const std::string existing_bytes = "an existing file that must stay as it is";
const std::string usage = "usage: picratio INPUT.jpg OUTPUT.jpg RATIO\n";

// The folder every row runs in: pictures drawn afresh, and an existing output file.
class CommandTest : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string whole = encode_jpeg(photo(640, 480).get(), 90);
        write_file(folder / "photo.jpg", whole);
        write_file(folder / "cut.jpg", whole.substr(0, whole.size() * 3 / 5));
        write_file(folder / "tiny.jpg", encode_jpeg(photo(3, 3).get(), 90));
        write_file(folder / "gray.jpg", encode_libjpeg(photo(64, 48).get(), JpegColours::grayscale, false));
        write_file(folder / "text.jpg", "hello, I am not a picture\n");
        write_file(folder / "existing.jpg", existing_bytes);
        fs::create_symlink("/dev/full", folder / "full");
    }

    RunResult run(const std::vector<std::string> &arguments) { return run_built_program(picratio_program, arguments, folder.path()); }

    // The size of a JPEG written by the command, or nothing if it is not one.
    std::optional<JpegHeader> header(const std::string &name) { return read_jpeg_header(read_file(folder / name)); }

    TemporaryFolder folder;
};

// What the output path holds after a run.
enum class After {
    no_file,    // nothing: no file was created
    untouched,  // the existing file, byte for byte as it was
    scaled,     // a JPEG of the row's width and height
    device,     // a device, which keeps nothing to look at
};

struct Row {
    const char *behaviour;
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err_contains;  // "" means standard error must be empty
    const char *output;        // the output path to look at
    After after;
    int width = 0;             // for After::scaled
    int height = 0;
};

const Row rows[] = {
    {"success prints nothing and writes the size the rule gives", {"photo.jpg", "out.jpg", "0.7"}, 0, "", "", "out.jpg", After::scaled, 447, 335},
    {"enlarging", {"tiny.jpg", "out.jpg", "2"}, 0, "", "", "out.jpg", After::scaled, 6, 6},
    {"an existing output is replaced", {"photo.jpg", "existing.jpg", "0.5"}, 0, "", "", "existing.jpg", After::scaled, 320, 240},
    {"input and output may be one file", {"photo.jpg", "photo.jpg", "0.5"}, 0, "", "", "photo.jpg", After::scaled, 320, 240},
    {"a fourth argument is ignored", {"photo.jpg", "out.jpg", "0.25", "extra"}, 0, "", "", "out.jpg", After::scaled, 160, 120},
    {"the ratio reads up to the first character that does not fit", {"photo.jpg", "out.jpg", "0.5abc"}, 0, "", "", "out.jpg", After::scaled, 320, 240},
    {"1,5 reads as 1", {"photo.jpg", "out.jpg", "1,5"}, 0, "", "", "out.jpg", After::scaled, 640, 480},
    {"a JPEG cut short still gives a full-size output", {"cut.jpg", "out.jpg", "0.5"}, 0, "", "", "out.jpg", After::scaled, 320, 240},
    {"a missing input is reported alone", {"missing.jpg", "existing.jpg", "0.5"}, 255, "missing.jpg open error!\n", "", "existing.jpg", After::untouched},
    {"a missing input is reported even when the ratio is bad too", {"missing.jpg", "existing.jpg", "0"}, 255, "missing.jpg open error!\n", "", "existing.jpg", After::untouched},
    {"the path is printed as typed, not as a format", {"100%s%n.jpg", "out.jpg", "0.5"}, 255, "100%s%n.jpg open error!\n", "", "out.jpg", After::no_file},
    {"ratio 0", {"photo.jpg", "existing.jpg", "0"}, 255, "Resize ratio error!\n", "", "existing.jpg", After::untouched},
    {"a negative ratio", {"photo.jpg", "existing.jpg", "-1"}, 255, "Resize ratio error!\n", "", "existing.jpg", After::untouched},
    {"ratio abc", {"photo.jpg", "existing.jpg", "abc"}, 255, "Resize ratio error!\n", "", "existing.jpg", After::untouched},
    {"an empty ratio", {"photo.jpg", "out.jpg", ""}, 255, "Resize ratio error!\n", "", "out.jpg", After::no_file},
    {"inf is not a ratio", {"photo.jpg", "out.jpg", "inf"}, 255, "Resize ratio error!\n", "", "out.jpg", After::no_file},
    {"-NAN is not a ratio", {"photo.jpg", "out.jpg", "-NAN"}, 255, "Resize ratio error!\n", "", "out.jpg", After::no_file},
    {"not a JPEG: libgd's diagnostic, no output", {"text.jpg", "out.jpg", "0.5"}, 1, "", "Not a JPEG file", "out.jpg", After::no_file},
    {"not a JPEG with a bad ratio: the diagnostic, then the ratio message", {"text.jpg", "existing.jpg", "0"}, 255, "Resize ratio error!\n", "Not a JPEG file", "existing.jpg", After::untouched},
    {"a folder as input can't be decoded", {".", "out.jpg", "0.5"}, 1, "", "Empty input file", "out.jpg", After::no_file},
    {"an output in a missing folder", {"photo.jpg", "no/such/folder/out.jpg", "0.5"}, 255, "no/such/folder/out.jpg open error!\n", "", "no", After::no_file},
    {"a size below one pixel", {"photo.jpg", "existing.jpg", "0.001"}, 1, "", "picratio: ratio 0.001 makes the width 0 pixels (from 640); it must be at least 1\n", "existing.jpg", After::untouched},
    {"only the height below one pixel", {"photo.jpg", "existing.jpg", "0.002"}, 1, "", "picratio: ratio 0.002 makes the height 0 pixels (from 480); it must be at least 1\n", "existing.jpg", After::untouched},
    {"the ratio is shown with every digit it was read with", {"tiny.jpg", "existing.jpg", "0.33333333333333331"}, 1, "", "picratio: ratio 0.3333333333333333 makes the width 0 pixels (from 3); it must be at least 1\n", "existing.jpg", After::untouched},
    {"a size just above 65500 pixels, with the ratio in full", {"photo.jpg", "existing.jpg", "102.3453125"}, 1, "", "picratio: ratio 102.3453125 makes the width 65501 pixels (from 640); it must be at most 65500\n", "existing.jpg", After::untouched},
    {"a size above 65500 pixels", {"photo.jpg", "existing.jpg", "200"}, 1, "", "picratio: ratio 200 makes the width 128000 pixels (from 640); it must be at most 65500\n", "existing.jpg", After::untouched},
    {"a size beyond int", {"photo.jpg", "existing.jpg", "1e300"}, 1, "", "picratio: ratio 1e+300 makes the width more than 2147483647 pixels (from 640); it must be at most 65500\n", "existing.jpg", After::untouched},
    {"a canvas libgd can't allocate", {"tiny.jpg", "existing.jpg", "20000"}, 1, "", "picratio: can't allocate a 60000 x 60000 picture\n", "existing.jpg", After::untouched},
    {"an infinite ratio", {"photo.jpg", "existing.jpg", "+INF"}, 1, "", "picratio: ratio inf is not finite and makes no width (from 640)\n", "existing.jpg", After::untouched},
    {"a write that fails is not a success", {"photo.jpg", "full", "0.5"}, 1, "", "picratio: can't write full: No space left on device\n", "full", After::device},
    {"a small write that fails only when the file is closed", {"tiny.jpg", "full", "1"}, 1, "", "picratio: can't write full: No space left on device\n", "full", After::device},
    {"no arguments", {}, 2, "", usage, "out.jpg", After::no_file},
    {"one argument", {"photo.jpg"}, 2, "", usage, "out.jpg", After::no_file},
    {"two arguments", {"photo.jpg", "out.jpg"}, 2, "", usage, "out.jpg", After::no_file},
};

void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.behaviour;
}

class CommandRow : public CommandTest, public testing::WithParamInterface<Row> {};

TEST_P(CommandRow, Behaves)
{
    const Row &row = GetParam();
    const RunResult result = run(row.arguments);
    EXPECT_FALSE(result.signaled);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.out, row.out);
    if (row.err_contains.empty())
        EXPECT_EQ(result.err, "");
    else
        EXPECT_NE(result.err.find(row.err_contains), std::string::npos) << "stderr: " << result.err;
    switch (row.after) {
    case After::no_file:
        EXPECT_FALSE(fs::exists(folder / row.output)) << row.output << " was created";
        break;
    case After::untouched:
        EXPECT_EQ(read_file(folder / row.output), existing_bytes);
        break;
    case After::scaled: {
        const auto written = header(row.output);
        ASSERT_TRUE(written.has_value()) << row.output << " is not a JPEG";
        EXPECT_EQ(written->width, row.width);
        EXPECT_EQ(written->height, row.height);
        EXPECT_EQ(written->components, 3);
        EXPECT_TRUE(written->jfif);
        EXPECT_FALSE(written->progressive);
        break;
    }
    case After::device:
        break;
    }
}

std::string row_name(const testing::TestParamInfo<Row> &info)
{
    return test_name_from(info.param.behaviour);
}

INSTANTIATE_TEST_SUITE_P(Rows, CommandRow, testing::ValuesIn(rows), row_name);

// A copy written over a longer file is the copy alone, with nothing of the old file after it.
TEST_F(CommandTest, WritingOverALongerFileLeavesNoTail)
{
    ASSERT_EQ(run({"photo.jpg", "fresh.jpg", "0.5"}).status, 0);
    write_file(folder / "longer.jpg", read_file(folder / "photo.jpg") + std::string(100000, 'x'));
    const RunResult result = run({"photo.jpg", "longer.jpg", "0.5"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_TRUE(read_file(folder / "longer.jpg") == read_file(folder / "fresh.jpg"));
}

// A caller that ignores SIGCHLD (which a program it starts inherits) sees the same statuses
// and messages: the decoding process's ending is not lost to the kernel's reaping.
TEST_F(CommandTest, ACallerIgnoringChildEndingsSeesTheSameStatuses)
{
    if (!built_programs_run_natively())
        GTEST_SKIP() << "under an emulator the run is one process";
    const auto run_ignoring = [&](const std::vector<std::string> &arguments) {
        // perl, which Debian always has, ignores it for the program it then runs; the shells
        // don't pass an ignored SIGCHLD on.
        std::vector<std::string> words{"-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die", picratio_program.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        return run_program("/usr/bin/perl", words, folder.path());
    };
    const RunResult bad_ratio = run_ignoring({"photo.jpg", "out.jpg", "0"});
    EXPECT_EQ(bad_ratio.status, 255);
    EXPECT_EQ(bad_ratio.out, "Resize ratio error!\n");
    EXPECT_EQ(bad_ratio.err, "");
    const RunResult not_a_picture = run_ignoring({"text.jpg", "out.jpg", "0.5"});
    EXPECT_EQ(not_a_picture.status, 1);
    EXPECT_EQ(not_a_picture.err.find("picratio:"), std::string::npos) << not_a_picture.err;
    const RunResult scaled = run_ignoring({"photo.jpg", "out.jpg", "0.5"});
    EXPECT_EQ(scaled.status, 0) << scaled.err;
    const auto copied = header("out.jpg");
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->width, 320);
}

// When the copy can't be given room (here a file-size limit, as a full disk would), the
// picture as its own output is left as it was, even when the copy is the larger.
TEST_F(CommandTest, NoRoomForTheCopyLeavesThePictureAsItWas)
{
    const std::string picture = read_file(folder / "photo.jpg");
    write_file(folder / "p.jpg", picture);
    ASSERT_EQ(run({"photo.jpg", "enlarged.jpg", "2"}).status, 0);
    ASSERT_GT(fs::file_size(folder / "enlarged.jpg"), picture.size());
    RunResult result;
    {
        // Limits this process and the command it starts; a write past the limit then fails
        // with EFBIG instead of ending the command with SIGXFSZ.
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limited = saved;
        limited.rlim_cur = static_cast<rlim_t>(picture.size());
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        result = run({"p.jpg", "p.jpg", "2"});
        std::signal(SIGXFSZ, previous);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "picratio: can't write p.jpg: File too large\n");
    EXPECT_TRUE(read_file(folder / "p.jpg") == picture);
}

// A grayscale JPEG comes out as a three-component colour JPEG of the same grey picture.
TEST_F(CommandTest, GrayscaleInputGivesColourOutput)
{
    ASSERT_EQ(header("gray.jpg")->components, 1);
    ASSERT_EQ(run({"gray.jpg", "out.jpg", "1"}).status, 0);
    EXPECT_EQ(header("out.jpg")->components, 3);
    const Image output = decode_jpeg(folder / "out.jpg");
    ASSERT_TRUE(output);
    for (int y = 0; y < 48; y += 16)
        for (int x = 0; x < 64; x += 16) {
            const double red = mean_channel(output.get(), x, y, 16, 16, 16);
            EXPECT_NEAR(mean_channel(output.get(), x, y, 16, 16, 8), red, 3);
            EXPECT_NEAR(mean_channel(output.get(), x, y, 16, 16, 0), red, 3);
        }
}

// Ratio 1 re-encodes the decoded picture at the JPEG library's default quality.
TEST_F(CommandTest, RatioOneIsAFreshEncodingAtDefaultQuality)
{
    ASSERT_EQ(run({"photo.jpg", "out.jpg", "1"}).status, 0);
    EXPECT_NE(read_file(folder / "out.jpg"), read_file(folder / "photo.jpg"));
    const auto written = header("out.jpg");
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->width, 640);
    EXPECT_EQ(written->height, 480);
    EXPECT_EQ(written->quant_tables, default_quant_tables());
    EXPECT_NE(header("photo.jpg")->quant_tables, default_quant_tables());
}

// A new output gets the default permissions; an existing one is replaced by a new file with
// the same mode.
TEST_F(CommandTest, OutputFileModes)
{
    const mode_t previous = umask(027);
    const RunResult created = run({"photo.jpg", "new.jpg", "0.5"});
    umask(previous);
    ASSERT_EQ(created.status, 0);
    struct stat info {};
    ASSERT_EQ(stat((folder / "new.jpg").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    ASSERT_EQ(chmod((folder / "existing.jpg").c_str(), 0604), 0);
    struct stat before {};
    ASSERT_EQ(stat((folder / "existing.jpg").c_str(), &before), 0);
    ASSERT_EQ(run({"photo.jpg", "existing.jpg", "0.5"}).status, 0);
    struct stat after {};
    ASSERT_EQ(stat((folder / "existing.jpg").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0604u);
    EXPECT_EQ(header("existing.jpg")->width, 320);
}

// Any run with fewer than three arguments, --version among them, says which build it is:
// the command's version and the libraries linked in.
TEST_F(CommandTest, UsageNamesTheBuild)
{
    const RunResult result = run({"--version"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    ASSERT_EQ(result.err.rfind(usage, 0), 0u) << result.err;
    const std::string build = result.err.substr(usage.size());
    EXPECT_EQ(build.rfind("picratio " PICRATIO_VERSION " (libgd ", 0), 0u) << build;
    EXPECT_NE(build.find(", libjpeg-turbo "), std::string::npos) << build;
    EXPECT_EQ(build.find("unknown"), std::string::npos) << build;
    EXPECT_EQ(build.back(), '\n');
    EXPECT_EQ(build.find('\n'), build.size() - 1);
}

// The pixels: area averaging, checked over 8 x 8 blocks or more to stay clear of JPEG's
// small-detail losses.
TEST_F(CommandTest, DownscalingAverages)
{
    Image stripes = new_image(128, 128);
    for (int x = 0; x < 128; x += 2)
        gdImageLine(stripes.get(), x, 0, x, 127, gdTrueColor(255, 255, 255));
    write_file(folder / "stripes.jpg", encode_jpeg(stripes.get(), 100));
    ASSERT_EQ(run({"stripes.jpg", "out.jpg", "0.5"}).status, 0);
    const Image output = decode_jpeg(folder / "out.jpg");
    ASSERT_TRUE(output);
    for (int y = 8; y < 56; y += 8)
        for (int x = 8; x < 56; x += 8)
            EXPECT_NEAR(mean_channel(output.get(), x, y, 8, 8, 8), 127.5, 12) << "block at " << x << ", " << y;
}

TEST_F(CommandTest, EnlargingKeepsFlatBlocksFlat)
{
    Image quarters = new_image(32, 32);
    gdImageFilledRectangle(quarters.get(), 0, 0, 15, 15, gdTrueColor(200, 30, 30));
    gdImageFilledRectangle(quarters.get(), 16, 0, 31, 15, gdTrueColor(30, 200, 30));
    gdImageFilledRectangle(quarters.get(), 0, 16, 15, 31, gdTrueColor(30, 30, 200));
    gdImageFilledRectangle(quarters.get(), 16, 16, 31, 31, gdTrueColor(230, 230, 230));
    write_file(folder / "quarters.jpg", encode_jpeg(quarters.get(), 100));
    ASSERT_EQ(run({"quarters.jpg", "out.jpg", "3"}).status, 0);
    const Image output = decode_jpeg(folder / "out.jpg");
    ASSERT_TRUE(output);
    ASSERT_EQ(gdImageSX(output.get()), 96);
    const struct {
        int x, y, red, green, blue;
    } blocks[] = {{8, 8, 200, 30, 30}, {64, 8, 30, 200, 30}, {8, 64, 30, 30, 200}, {64, 64, 230, 230, 230}};
    for (const auto &block : blocks) {
        EXPECT_NEAR(mean_channel(output.get(), block.x, block.y, 24, 24, 16), block.red, 12);
        EXPECT_NEAR(mean_channel(output.get(), block.x, block.y, 24, 24, 8), block.green, 12);
        EXPECT_NEAR(mean_channel(output.get(), block.x, block.y, 24, 24, 0), block.blue, 12);
    }
}

// At 1.5 the output column whose footprint straddles a black|white edge comes out grey.
TEST_F(CommandTest, EnlargingAnEdgeMakesAGreyColumn)
{
    Image edge = new_image(30, 64);
    gdImageFilledRectangle(edge.get(), 15, 0, 29, 63, gdTrueColor(255, 255, 255));  // black x < 15
    write_file(folder / "edge.jpg", encode_jpeg(edge.get(), 100));
    ASSERT_EQ(run({"edge.jpg", "out.jpg", "1.5"}).status, 0);
    const Image output = decode_jpeg(folder / "out.jpg");
    ASSERT_TRUE(output);
    ASSERT_EQ(gdImageSX(output.get()), 45);
    // Output column 22 covers source [14.67, 15.33): one half black, one half white.
    EXPECT_NEAR(mean_channel(output.get(), 22, 8, 1, 80, 8), 127.5, 30);
    EXPECT_LT(mean_channel(output.get(), 8, 8, 8, 80, 8), 25);
    EXPECT_GT(mean_channel(output.get(), 30, 8, 8, 80, 8), 230);
}

}  // namespace
