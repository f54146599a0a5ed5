// The command as built (libgd and libjpeg from their static archives by default) and the same
// object code linked other ways (the shared libraries; with libgd compiled here, also Debian's
// libgd.a) must write the same bytes: the link decides where the codecs come from, never what
// they compute. Each row scales one picture at one ratio with every program and compares what
// they wrote and printed. With libjpeg-turbo compiled here, the whole corpus is compared too.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pictures.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path picratio_program = PICRATIO_PROGRAM;
const std::vector<fs::path> other_programs = {PICRATIO_OTHER_PROGRAMS};
const fs::path corpus = PICRATIO_CORPUS;

struct Case {
    const char *name;
    // The picture: drawn here, or a file of the shared corpus (a path relative to it).
    std::function<std::string()> draw;
    const char *corpus_file;
    const char *ratio;
};

std::ostream &operator<<(std::ostream &out, const Case &c) { return out << c.name << " at " << c.ratio; }

std::string drawn(int width, int height) { return encode_jpeg(photo(width, height).get(), 90); }

std::string with_libjpeg(int width, int height, JpegColours colours, bool progressive)
{
    return encode_libjpeg(photo(width, height).get(), colours, progressive);
}

const Case cases[] = {
    {"down", [] { return drawn(640, 480); }, nullptr, "0.25"},
    {"up", [] { return drawn(97, 61); }, nullptr, "3"},
    {"one", [] { return drawn(640, 480); }, nullptr, "1"},
    {"odd_down", [] { return drawn(333, 217); }, nullptr, "0.7"},
    {"odd_up", [] { return drawn(31, 17); }, nullptr, "1.9"},
    {"quality_default", [] { return encode_jpeg(photo(255, 129).get(), -1); }, nullptr, "0.5"},
    {"grayscale", [] { return with_libjpeg(201, 149, JpegColours::grayscale, false); }, nullptr, "0.5"},
    {"cmyk", [] { return with_libjpeg(163, 111, JpegColours::cmyk, false); }, nullptr, "0.6"},
    {"progressive", [] { return with_libjpeg(300, 200, JpegColours::rgb, true); }, nullptr, "0.33"},
    {"progressive_grayscale_up", [] { return with_libjpeg(45, 33, JpegColours::grayscale, true); }, nullptr, "2.5"},
    {"progressive_cmyk", [] { return with_libjpeg(120, 90, JpegColours::cmyk, true); }, nullptr, "0.9"},
    {"progressive_cut_short", [] {
         const std::string whole = with_libjpeg(320, 240, JpegColours::rgb, true);
         return whole.substr(0, whole.size() / 2);
     }, nullptr, "0.5"},
    {"corpus_cmyk", nullptr, "pillow/pil_sample_cmyk.jpg", "0.5"},
    {"corpus_grayscale", nullptr, "pillow/hopper_gray.jpg", "0.3"},
    {"corpus_up", nullptr, "pillow/hopper.jpg", "2"},
    {"corpus_progressive_icc", nullptr, "pillow/icc_profile_big.jpg", "0.5"},
    {"corpus_progressive_app13", nullptr, "pillow/app13-multiple.jpg", "0.75"},
    {"corpus_progressive_cut_short", nullptr, "pillow/truncated_jpeg.jpg", "1"},
    {"corpus_orientation", nullptr, "pillow/hopper_orientation_6.jpg", "0.5"},
    {"corpus_16bit_tables", nullptr, "pillow/hopper_16bit_qtables.jpg", "0.7"},
    {"corpus_arithmetic", nullptr, "libjpeg-turbo/testimgari.jpg", "0.5"},
    {"corpus_odd", nullptr, "libjpeg-turbo/testorig.jpg", "0.9"},
};

// Where the two files first differ, for the failure message.
std::string first_difference(const std::string &a, const std::string &b)
{
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at byte " +
           std::to_string(at);
}

class LinkTest : public testing::TestWithParam<Case> {};

TEST_P(LinkTest, EveryLinkWritesTheSameBytes)
{
    const Case &c = GetParam();
    TemporaryFolder folder;
    fs::path input = folder / "in.jpg";
    if (c.draw) {
        write_file(input, c.draw());
    } else {
        if (!fs::is_directory(corpus))
            GTEST_SKIP() << "no shared corpus at " << corpus << "; the drawn cases still run";
        input = corpus / c.corpus_file;  // read in place
        ASSERT_TRUE(fs::is_regular_file(input)) << input << " is missing";
    }

    const RunResult ours = run_built_program(picratio_program, {input.string(), "ours.jpg", c.ratio}, folder.path());
    ASSERT_EQ(ours.status, 0) << ours.out << ours.err;
    const std::string a = read_file(folder / "ours.jpg");
    ASSERT_TRUE(read_jpeg_header(a).has_value()) << "the command did not write a JPEG";
    for (const fs::path &other_program : other_programs) {
        SCOPED_TRACE(other_program.filename().string());
        const RunResult other =
            run_built_program(other_program, {input.string(), "other.jpg", c.ratio}, folder.path());
        // Two runs that both failed would agree on nothing worth comparing.
        ASSERT_EQ(other.status, 0) << other.out << other.err;
        EXPECT_EQ(ours.out, other.out);
        EXPECT_EQ(ours.err, other.err);  // the decoder's warnings, for a picture cut short
        const std::string b = read_file(folder / "other.jpg");
        EXPECT_TRUE(a == b) << picratio_program.filename() << " and " << other_program.filename()
                            << " wrote different files: " << first_difference(a, b);
    }
}

INSTANTIATE_TEST_SUITE_P(Pictures, LinkTest, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &row) { return std::string(row.param.name); });

#if PICRATIO_JPEG_FROM_SOURCE
// libjpeg-turbo compiled here, with its guarded IDCT, against Debian's in the other programs:
// every picture of the corpus decodes as with Debian's C IDCT (JSIMD_FORCENONE), which on a
// 64-bit processor computes what the guard does everywhere, and every valid one as with its
// SIMD IDCT too, as the command decoded them before. The corpus's damaged pictures, some of
// whose blocks overflow the SIMD IDCT, are named here.
const std::set<std::string> damaged_in_corpus = {"pillow/hopper_bad_exif.jpg"};

TEST(Corpus, DecodesAsWithDebiansLibjpeg)
{
    if (!fs::is_directory(corpus))
        GTEST_SKIP() << "no shared corpus at " << corpus;
    std::set<fs::path> pictures;
    for (const auto &entry : fs::recursive_directory_iterator(corpus))
        if (entry.path().extension() == ".jpg" || entry.path().extension() == ".mpo")
            pictures.insert(entry.path());
    ASSERT_FALSE(pictures.empty());
    TemporaryFolder folder;
    for (const fs::path &picture : pictures) {
        const std::string name = picture.lexically_relative(corpus).generic_string();
        SCOPED_TRACE(name);
        const RunResult ours = run_built_program(picratio_program, {picture.string(), "ours.jpg", "1"}, folder.path());
        const std::string a = ours.status == 0 ? read_file(folder / "ours.jpg") : "";
        for (const fs::path &other_program : other_programs)
            for (const bool c_idct : {false, true}) {
                if (!c_idct && damaged_in_corpus.count(name) != 0)
                    continue;
                SCOPED_TRACE(other_program.filename().string() + (c_idct ? " with JSIMD_FORCENONE" : ""));
                std::vector<std::string> settings;
                if (c_idct)
                    settings.push_back("JSIMD_FORCENONE=1");
                const EnvironmentScope environment(settings);
                const RunResult other = run_built_program(other_program, {picture.string(), "other.jpg", "1"}, folder.path());
                EXPECT_EQ(ours.status, other.status);
                EXPECT_EQ(ours.out, other.out);
                EXPECT_EQ(ours.err, other.err);
                const std::string b = other.status == 0 ? read_file(folder / "other.jpg") : "";
                EXPECT_TRUE(a == b) << "different files: " << first_difference(a, b);
            }
    }
}
#endif

}  // namespace
