// What the copy carries of the input's metadata, run through the built command and read back
// with ImageMagick, an independent reader: the EXIF orientation alone, and an RGB colour
// profile byte for byte; without either, the very bytes that libgd's JPEG writer gives.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ratio.hpp"
#include "support/pictures.hpp"
#include "support/run.hpp"
#include "support/segments.hpp"
#include "target_size.hpp"

namespace {

namespace fs = std::filesystem;

// The build must define PICRATIO_PROGRAM and PICRATIO_CORPUS as values that a path can be made
// from.
const fs::path picratio_program = PICRATIO_PROGRAM;
const fs::path corpus = PICRATIO_CORPUS;
// Absolute paths, so an ImageMagick installed elsewhere counts as missing and the tests are
// skipped.
const fs::path identify_program = "/usr/bin/identify";
const fs::path convert_program = "/usr/bin/convert";

// GoogleTest makes a new fixture object for each test, so tests share no files. Within a test the
// names are fixed: each call of input() replaces in.jpg and each scale() is expected to replace
// out.jpg, so read what is needed from one copy before making the next.
class CarriedMetadataTest : public testing::Test {
protected:
    // A skip in SetUp keeps the test's body from running at all.
    void SetUp() override
    {
        if (!fs::exists(identify_program) || !fs::exists(convert_program))
            GTEST_SKIP() << "ImageMagick is not installed (apt-get install imagemagick)";
    }

    // Scales `input` into out.jpg, which must succeed silently.
    void scale(const fs::path &input, const char *ratio)
    {
        // The output name is relative while the checks read folder / "out.jpg", so the run has to
        // take place in folder.path().
        const RunResult result = run_built_program(picratio_program, {input.string(), "out.jpg", ratio}, folder.path());
        // ASSERT_ macros return from the function they stand in, which is why scale() gives back
        // nothing; a failure here ends scale() and not the test that called it.
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_EQ(result.out + result.err, "");
    }
    fs::path input(const std::string &jpeg)
    {
        write_file(folder / "in.jpg", jpeg);
        return folder / "in.jpg";
    }

    // Every EXIF tag ImageMagick finds, as "exif:Name=value" lines.
    std::string exif_tags(const fs::path &path)
    {
        return run_program(identify_program, {"-format", "%[EXIF:*]", path.string()}, folder.path()).out;
    }
    std::string orientation(const fs::path &path)
    {
        return run_program(identify_program, {"-format", "%[orientation]", path.string()}, folder.path()).out;
    }
    // The embedded ICC profile's bytes, "" when there is none.
    std::string profile(const fs::path &path)
    {
        // "icc:-" makes convert write the raw profile to standard output, where it is captured as
        // the result's text.
        return run_program(convert_program, {path.string(), "icc:-"}, folder.path()).out;
    }

    TemporaryFolder folder;
};

std::string colour_picture()
{
    return encode_jpeg(photo(60, 40).get(), 90);
}

TEST_F(CarriedMetadataTest, TheOrientationAloneIsCarried)
{
    // Indexed by the orientation's number, so names[6] is "RightTop"; 0 is no orientation and has
    // an empty name.
    const std::string names[] = {"",        "TopLeft",  "TopRight",    "BottomRight", "BottomLeft",
                                 "LeftTop", "RightTop", "RightBottom", "LeftBottom"};
    // The count of 4 includes the closing zero: from the lowest byte up, the value is 0x41, 0x42,
    // 0x43, 0x00.
    const IfdEntry camera{0x010F, 2, 4, 0x00434241};  // Make, "ABC" inline
    // Both byte orders, and values one step past either end of the valid range 1 to 8.
    for (const bool big_endian : {false, true})
        for (std::uint32_t value = 0; value <= 9; ++value) {
            SCOPED_TRACE(testing::Message() << (big_endian ? "MM" : "II") << " orientation " << value);
            const std::string exif = exif_payload(big_endian, {camera, {orientation_tag, 3, 1, value}}, true);
            const fs::path in = input(with_segments(colour_picture(), segment(0xE1, exif)));
            // The reader must see the position and the camera in the input first, or their absence
            // from the copy would prove nothing.
            ASSERT_NE(exif_tags(in).find("GPSLatitudeRef"), std::string::npos);
            ASSERT_NE(exif_tags(in).find("Make"), std::string::npos);
            scale(in, "0.5");
            // Orientation 1 is upright, the same as having no tag, so it is expected to be dropped
            // just like the invalid 0 and 9.
            if (value >= 2 && value <= 8) {
                EXPECT_EQ(orientation(folder / "out.jpg"), names[value]);
                // The whole listing is compared, so a leftover Make or GPS tag fails too: for 6 it
                // must be exactly "exif:Orientation=6" and a line end.
                EXPECT_EQ(exif_tags(folder / "out.jpg"), "exif:Orientation=" + std::to_string(value) + "\n");
            } else {
                EXPECT_EQ(orientation(folder / "out.jpg"), "Undefined");
                EXPECT_EQ(exif_tags(folder / "out.jpg"), "");
            }
        }
}

// Real photos: each copy keeps its original's orientation, and its size follows the pixels.
TEST_F(CarriedMetadataTest, CorpusPhotosStayUpright)
{
    for (int value = 2; value <= 8; ++value) {
        const fs::path photo_path = corpus / "pillow" / ("hopper_orientation_" + std::to_string(value) + ".jpg");
        // The first missing photo ends the whole test, not just this value's turn.
        if (!fs::exists(photo_path))
            GTEST_SKIP() << photo_path << " is not there";
        scale(photo_path, "0.5");
        EXPECT_EQ(orientation(folder / "out.jpg"), orientation(photo_path)) << photo_path;
        EXPECT_EQ(exif_tags(folder / "out.jpg"), "exif:Orientation=" + std::to_string(value) + "\n");
        const auto written = read_jpeg_header(read_file(folder / "out.jpg"));
        ASSERT_TRUE(written);
        EXPECT_EQ(written->width, 64);
        EXPECT_EQ(written->height, 64);
    }
}

TEST_F(CarriedMetadataTest, AGpsPositionIsNotCarried)
{
    const fs::path photo_path = corpus / "pillow" / "exif_gps.jpg";
    if (!fs::exists(photo_path))
        GTEST_SKIP() << photo_path << " is not there";
    ASSERT_NE(exif_tags(photo_path).find("GPS"), std::string::npos);
    scale(photo_path, "0.5");
    EXPECT_EQ(exif_tags(folder / "out.jpg"), "");
}

// Adobe RGB, Display P3 and sRGB profiles from cameras and phones, and one of 400 KB in 7
// chunks: the copy's profile is the original's, byte for byte.
TEST_F(CarriedMetadataTest, CorpusRgbProfilesAreCarried)
{
    for (const char *name : {"xmp_test.jpg", "frame_size.mpo", "flower2.jpg", "icc_profile_big.jpg"}) {
        const fs::path photo_path = corpus / "pillow" / name;
        if (!fs::exists(photo_path))
            GTEST_SKIP() << photo_path << " is not there";
        const std::string original = profile(photo_path);
        // An ICC header alone takes 128 bytes. The check also stops two empty results from passing
        // as equal below.
        ASSERT_GE(original.size(), 128u) << name;
        scale(photo_path, "0.5");
        // Compared inside EXPECT_TRUE so that a failure doesn't print the profiles' binary bytes.
        EXPECT_TRUE(profile(folder / "out.jpg") == original) << name << ": the copy's profile differs";
    }
}

TEST_F(CarriedMetadataTest, OnlyAFittingProfileIsCarried)
{
    // A JPEG segment's length field has 16 bits, so 70000 bytes can't fit in one; they are split
    // into 40000 and 30000.
    const std::string rgb = test_profile("RGB ", 70000);  // two chunks
    const std::string first = rgb.substr(0, 40000), second = rgb.substr(40000);
    const struct {
        const char *what;
        std::string picture;
        // True means the copy must hold all of rgb, joined in sequence order whatever the order in
        // the file; false means it must hold no profile, not even a part.
        bool carried;
    } cases[] = {
        {"chunks out of order", with_segments(colour_picture(), icc_chunk(2, 2, second) + icc_chunk(1, 2, first)), true},
        {"a chunk missing", with_segments(colour_picture(), icc_chunk(2, 2, second)), false},
        {"counts that disagree", with_segments(colour_picture(), icc_chunk(1, 2, first) + icc_chunk(2, 3, second)), false},
        {"sequence number 0", with_segments(colour_picture(), icc_chunk(0, 1, first)), false},
        {"a CMYK picture with its own profile", with_segments(encode_libjpeg(photo(60, 40).get(), JpegColours::cmyk, false), icc_chunk(1, 1, test_profile("CMYK", 500))), false},
        {"a CMYK picture with an RGB profile", with_segments(encode_libjpeg(photo(60, 40).get(), JpegColours::cmyk, false), icc_chunk(1, 1, test_profile("RGB ", 500))), false},
        {"a grayscale picture with its own profile", with_segments(encode_libjpeg(photo(60, 40).get(), JpegColours::grayscale, false), icc_chunk(1, 1, test_profile("GRAY", 500))), false},
    };
    for (const auto &c : cases) {
        scale(input(c.picture), "0.5");
        const std::string carried = profile(folder / "out.jpg");
        EXPECT_TRUE(carried == (c.carried ? rgb : "")) << c.what << ": a profile of " << carried.size() << " bytes";
    }
    // A grayscale photo whose profile follows its frame header.
    const fs::path gray_photo = corpus / "pillow" / "icc-after-SOF.jpg";
    // A missing file leaves out only this last part, as the table above has already been checked.
    if (fs::exists(gray_photo)) {
        ASSERT_NE(profile(gray_photo), "");
        scale(gray_photo, "0.5");
        EXPECT_EQ(profile(folder / "out.jpg"), "");
    }
}

// What libgd's JPEG writer puts in a file for the input scaled by the ratio: the command's
// output before it carried any metadata.
std::string written_by_libgd(const fs::path &input_path, const char *ratio_text)
{
    const Image source = decode_jpeg(input_path);
    if (!source)
        return "";
    // The ratio and sides come from the command's own functions, so this comparison tests the
    // written bytes and not the size rule.
    const double ratio = picratio::read_ratio(ratio_text);
    const Image canvas = new_image(picratio::target_side(ratio, gdImageSX(source.get())).pixels,
                                   picratio::target_side(ratio, gdImageSY(source.get())).pixels);
    gdImageCopyResampled(canvas.get(), source.get(), 0, 0, 0, 0, gdImageSX(canvas.get()), gdImageSY(canvas.get()),
                         gdImageSX(source.get()), gdImageSY(source.get()));
    std::FILE *file = std::tmpfile();
    // Quality -1 selects the JPEG library's default.
    gdImageJpeg(canvas.get(), file, -1);
    // The position after writing is the file's length, so it has to be taken before the rewind.
    std::string bytes(static_cast<std::size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    const std::size_t read = std::fread(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    return bytes.substr(0, read);
}

// With nothing to carry, the copy is exactly what libgd's writer gives.
TEST_F(CarriedMetadataTest, WithNothingToCarryTheBytesAreLibgds)
{
    Image interlaced = photo(33, 17);
    gdImageInterlace(interlaced.get(), 1);
    // The last three hold metadata that must not be carried: an upright orientation, a gray
    // profile in a colour picture, and XMP, which shares marker 0xE1 with EXIF. The XMP string
    // needs its explicit length because it has a zero byte inside.
    const struct {
        const char *name;
        std::string picture;
    } pictures[] = {
        {"plain.jpg", colour_picture()},
        {"odd.jpg", encode_jpeg(photo(33, 17).get(), 60)},
        {"progressive.jpg", encode_jpeg(interlaced.get(), 75)},
        {"gray.jpg", encode_libjpeg(photo(40, 30).get(), JpegColours::grayscale, false)},
        {"upright.jpg", with_segments(colour_picture(), segment(0xE1, exif_payload(false, {{orientation_tag, 3, 1, 1}})))},
        {"gray-profile.jpg", with_segments(colour_picture(), icc_chunk(1, 1, test_profile("GRAY", 300)))},
        {"xmp.jpg", with_segments(colour_picture(), segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 34)))},
    };
    for (const auto &p : pictures) {
        write_file(folder / p.name, p.picture);
        for (const char *ratio : {"0.5", "1", "2", "0.3"}) {
            scale(folder / p.name, ratio);
            EXPECT_TRUE(read_file(folder / "out.jpg") == written_by_libgd(folder / p.name, ratio))
                << p.name << " at " << ratio << " differs from libgd's own output";
        }
    }
}

// A named pipe can't be read twice: the copy is made and carries nothing.
TEST_F(CarriedMetadataTest, APipeCarriesNothing)
{
    const std::string picture = with_segments(colour_picture(), segment(0xE1, exif_payload(true, {{orientation_tag, 3, 1, 6}})));
    ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
    // Opening a pipe for writing waits for a reader, so without a thread of its own this would
    // block before the command started.
    std::thread writer([&] { write_file(folder / "pipe", picture); });
    scale(folder / "pipe", "0.5");
    writer.join();
    // Orientation 6 is carried from an ordinary file, so its absence here comes from the pipe.
    EXPECT_EQ(orientation(folder / "out.jpg"), "Undefined");
    const auto written = read_jpeg_header(read_file(folder / "out.jpg"));
    ASSERT_TRUE(written);
    // Half of 60: the picture itself still came through the pipe.
    EXPECT_EQ(written->width, 30);
}

}  // namespace
