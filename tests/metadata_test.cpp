// The metadata the copy carries: the EXIF orientation parser on hand-made blocks, whole and
// damaged; the header pass on pictures with chosen segments; the segments written for them.
#include "encoded_copy.hpp"
#include "exif.hpp"
#include "metadata.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/pictures.hpp"
#include "support/segments.hpp"

namespace {

using picratio::CarriedMetadata;

// Passes the payload's own length along with its pointer, so zero bytes inside the block don't cut
// it short. A result of 0 means there is no orientation to carry.
int orientation_of(const std::string &payload)
{
    return picratio::exif_orientation(reinterpret_cast<const unsigned char *>(payload.data()), payload.size());
}

IfdEntry orientation(std::uint32_t value)
{
    // Type 3 is SHORT and the count is 1, the shape the parser accepts; the tests below build
    // their bad entries by hand instead.
    return {orientation_tag, 3, 1, value};
}

const IfdEntry width_entry{0x0100, 4, 1, 640};         // ImageWidth, LONG
const IfdEntry make_entry{0x010F, 2, 6, 0x1000};       // Make, ASCII, at an offset not checked

TEST(ExifOrientation, ValuesInBothByteOrders)
{
    // 0 and 9 lie just outside EXIF's range of 1 to 8. 1 is inside it but means upright, so it
    // gives 0 like a missing tag. 0x0600 is 6 with its two bytes swapped: a parser that read it in
    // the wrong byte order would return 6 here.
    const struct {
        std::uint32_t written;
        int carried;
    } values[] = {{0, 0}, {1, 0}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 0}, {0xFFFF, 0}, {0x0600, 0}};
    for (const bool big_endian : {false, true})
        for (const auto &v : values) {
            SCOPED_TRACE(testing::Message() << (big_endian ? "MM" : "II") << " value " << v.written);
            EXPECT_EQ(orientation_of(exif_payload(big_endian, {orientation(v.written)})), v.carried);
            // Entries ahead of the orientation have to be stepped over. The Make entry points at
            // 0x1000, far past the end of this small block, so following that offset would be a
            // read outside it.
            EXPECT_EQ(orientation_of(exif_payload(big_endian, {width_entry, make_entry, orientation(v.written)})), v.carried);
            EXPECT_EQ(orientation_of(exif_payload(big_endian, {orientation(v.written)}, true)), v.carried);
            EXPECT_EQ(orientation_of(exif_payload(big_endian, {width_entry, orientation(v.written), make_entry}, true)),
                      v.carried);
        }
}

TEST(ExifOrientation, OnlyAShortWithCountOneCounts)
{
    // The first entry with the orientation tag settles the result, good or bad: a LONG 6 followed
    // by a proper SHORT 3 gives 0, not 3.
    const struct {
        const char *what;
        std::vector<IfdEntry> entries;
        int carried;
    } cases[] = {
        {"no orientation entry", {width_entry, make_entry}, 0},
        {"an empty IFD0", {}, 0},
        {"type LONG", {{orientation_tag, 4, 1, 6}}, 0},
        {"count 2", {{orientation_tag, 3, 2, 6}}, 0},
        {"count 0", {{orientation_tag, 3, 0, 6}}, 0},
        {"the first of two entries decides", {orientation(6), orientation(3)}, 6},
        {"a bad first entry decides too", {{orientation_tag, 4, 1, 6}, orientation(3)}, 0},
    };
    for (const auto &c : cases)
        for (const bool big_endian : {false, true})
            EXPECT_EQ(orientation_of(exif_payload(big_endian, c.entries)), c.carried) << c.what;
}

// Damaged blocks: every offset, count and length that does not fit gives no orientation, and
// nothing outside the block is read (the sanitizer build and the fuzz target watch that).
TEST(ExifOrientation, DamagedBlocksGiveNone)
{
    // This block is 44 bytes: the Exif prefix at 0 to 5, the byte order at 6, the number 42 at 8,
    // the IFD0 offset at 10, the entry count at 14, the width entry at 16, the orientation entry
    // at 28 and the next-IFD offset at 40. The positions used below rest on this layout.
    const std::string good = exif_payload(false, {width_entry, orientation(6)});
    // Stops here if the undamaged block isn't read as 6; otherwise the zeros expected below would
    // prove nothing about the damage.
    ASSERT_EQ(orientation_of(good), 6);
    auto changed = [&](std::size_t at, const std::string &bytes) {
        std::string copy = good;
        // Overwrites as many bytes as it puts in, so the length and all later positions stay as
        // they were. Replacements that hold zero bytes need an explicit length, or they would end
        // at the first zero.
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    // IFD offsets count from the byte order mark at 6, so an offset of 38 lands on byte 44, the
    // very end. An offset of 0xFFFFFFFE plus 2 wraps to 0 in 32 bits and would slip past a
    // careless bounds check. A count of 3 needs bytes up to 52, so the block is refused although
    // the orientation entry itself is whole. The last cut leaves 39 bytes: the value at 36 and 37
    // is there, but its entry runs to 40.
    const struct {
        const char *what;
        std::string payload;
    } cases[] = {
        {"empty", ""},
        {"no Exif prefix", good.substr(6)},
        {"Exif with one zero", "Exif\0" + good.substr(6)},
        {"lower-case prefix", changed(0, "exif")},
        {"bad byte order", changed(6, "IM")},
        {"not 42", changed(8, std::string("\x2B\x00", 2))},
        {"IFD0 past the end", changed(10, std::string("\xFF\x00\x00\x00", 4))},
        {"IFD0 offset near 2^32", changed(10, std::string("\xFE\xFF\xFF\xFF", 4))},
        {"IFD0 offset at the very end", changed(10, std::string(1, static_cast<char>(good.size() - 6)) + std::string(3, '\0'))},
        {"entry count past the end", changed(14, std::string("\x03\x00", 2))},
        {"entry count 65535", changed(14, std::string("\xFF\xFF", 2))},
        {"the header alone", good.substr(0, 6 + 8)},
        {"cut inside the count", good.substr(0, 6 + 8 + 1)},
        {"cut inside the orientation entry", good.substr(0, good.size() - 4 - 3)},
        {"cut before the next-IFD offset, inside the last entry", good.substr(0, good.size() - 5)},
    };
    for (const auto &c : cases) {
        // Exactly the payload's bytes, in a buffer of their own, so that any read past them shows.
        const std::vector<unsigned char> bytes(c.payload.begin(), c.payload.end());
        // For the empty case data() may be null, so the length has to be checked before the first
        // read.
        EXPECT_EQ(picratio::exif_orientation(bytes.data(), bytes.size()), 0) << c.what;
    }
    // An IFD that ends exactly at the segment's end, with no next-IFD offset, still counts.
    EXPECT_EQ(orientation_of(good.substr(0, good.size() - 4)), 6);
}

// The header pass, on a picture stored in a temporary file.
CarriedMetadata metadata_of(const std::string &jpeg)
{
    std::FILE *file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    std::fwrite(jpeg.data(), 1, jpeg.size(), file);
    // Any position but the start will do: the header pass has to go back to the beginning by
    // itself to find the picture's first marker.
    std::fseek(file, 17, SEEK_SET);  // wherever the decoder left it
    CarriedMetadata metadata = picratio::read_carried_metadata(file);
    // The file is closed before the caller looks at the result, so the metadata can't depend on
    // the stream.
    std::fclose(file);
    return metadata;
}

// Gives a picture with no orientation or profile of its own, as FindsTheFirstExifSegment checks,
// so whatever a test finds comes from the segments it put in.
std::string colour_picture()
{
    return encode_jpeg(photo(16, 8).get(), 75);
}

TEST(HeaderPass, FindsTheFirstExifSegment)
{
    const std::string picture = colour_picture();
    const std::string exif6 = segment(0xE1, exif_payload(true, {orientation(6)}, true));
    const std::string exif3 = segment(0xE1, exif_payload(false, {orientation(3)}));
    // XMP also travels in APP1, so the marker alone can't tell it from EXIF; the pass has to look
    // at the payload's prefix and go on to the next segment. The length 41 is given because the
    // string has a zero byte after the 28 characters of the address.
    const std::string xmp = segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41));
    EXPECT_EQ(metadata_of(with_segments(picture, exif6)).orientation, 6);
    EXPECT_EQ(metadata_of(with_segments(picture, xmp + exif6 + exif3)).orientation, 6);
    // With the two swapped the answer turns from 6 to 3, so position decides, not value or byte
    // order.
    EXPECT_EQ(metadata_of(with_segments(picture, exif3 + exif6)).orientation, 3);
    EXPECT_TRUE(metadata_of(with_segments(picture, xmp)).empty());
    EXPECT_TRUE(metadata_of(picture).empty());
    // The orientation is carried whatever the colour of the picture.
    const std::string gray = encode_libjpeg(photo(16, 8).get(), JpegColours::grayscale, false);
    EXPECT_EQ(metadata_of(with_segments(gray, exif6)).orientation, 6);
}

TEST(HeaderPass, PutsProfileChunksTogether)
{
    const std::string picture = colour_picture();
    const std::string profile = test_profile("RGB ", 3000);
    const std::string first = profile.substr(0, 1000), second = profile.substr(1000, 1000), third = profile.substr(2000);
    // icc_chunk takes the sequence number, counted from 1, then the total, then the data. The
    // chunks may come in any order, but each number from 1 to the total has to appear once and the
    // totals have to agree; otherwise the whole profile is dropped, not carried in part.
    const struct {
        const char *what;
        std::string chunks;
        bool carried;
    } cases[] = {
        {"one chunk", icc_chunk(1, 1, profile), true},
        {"three in order", icc_chunk(1, 3, first) + icc_chunk(2, 3, second) + icc_chunk(3, 3, third), true},
        {"three out of order", icc_chunk(3, 3, third) + icc_chunk(1, 3, first) + icc_chunk(2, 3, second), true},
        {"a chunk missing", icc_chunk(1, 3, first) + icc_chunk(3, 3, third), false},
        {"a chunk repeated", icc_chunk(1, 3, first) + icc_chunk(2, 3, second) + icc_chunk(2, 3, second), false},
        {"counts that disagree", icc_chunk(1, 3, first) + icc_chunk(2, 2, second) + icc_chunk(3, 3, third), false},
        {"sequence number 0", icc_chunk(0, 1, profile), false},
        {"count 0", icc_chunk(1, 0, profile), false},
    };
    for (const auto &c : cases) {
        const CarriedMetadata metadata = metadata_of(with_segments(picture, c.chunks));
        // Compared inside EXPECT_TRUE, so that a failure doesn't print thousands of binary bytes.
        EXPECT_TRUE(profile_of(metadata) == (c.carried ? profile : "")) << c.what;
        // A set of chunks that is refused is not a memory failure, and the two have to stay
        // distinguishable.
        EXPECT_FALSE(metadata.out_of_memory);
    }
}

// The copy is RGB: a profile is carried only when it is RGB and the picture's three components
// are colour, while an orientation is carried whatever the picture's colours.
TEST(HeaderPass, CarriesOnlyAnRgbProfileOfAColourPicture)
{
    const std::string colour = colour_picture();
    const std::string gray = encode_libjpeg(photo(16, 8).get(), JpegColours::grayscale, false);
    const std::string cmyk = encode_libjpeg(photo(16, 8).get(), JpegColours::cmyk, false);
    // An ICC header names its colour space in bytes 16 to 19, padded with a space. The short
    // profile has 19 bytes, so it ends after "RGB" and lacks the last byte of that field.
    const struct {
        const char *what;
        std::string picture;
        int orientation;  // of an EXIF segment put before the profile; 0 for none
        std::string profile;
        bool carried;
    } cases[] = {
        {"RGB on colour", colour, 0, test_profile("RGB ", 200), true},
        {"GRAY on colour", colour, 0, test_profile("GRAY", 200), false},
        {"CMYK on colour", colour, 0, test_profile("CMYK", 200), false},
        {"lower-case rgb", colour, 0, test_profile("rgb ", 200), false},
        {"RGB on grayscale", gray, 0, test_profile("RGB ", 200), false},
        {"GRAY on grayscale", gray, 0, test_profile("GRAY", 200), false},
        {"too short to say", colour, 0, std::string("RGB RGB RGB RGB RGB"), false},
        {"RGB on CMYK, oriented", cmyk, 6, test_profile("RGB ", 200), false},
        {"CMYK on CMYK, oriented", cmyk, 8, test_profile("CMYK", 200), false},
    };
    for (const auto &c : cases) {
        const auto value = static_cast<std::uint32_t>(c.orientation);
        // For 0 no EXIF segment is put in at all, so the 0 expected below stands for a missing
        // segment, not for a stored zero.
        const std::string exif = value == 0 ? "" : segment(0xE1, exif_payload(true, {orientation(value)}));
        const CarriedMetadata metadata = metadata_of(with_segments(c.picture, exif + icc_chunk(1, 1, c.profile)));
        EXPECT_EQ(metadata.orientation, c.orientation) << c.what;
        EXPECT_EQ(metadata.icc_profile != nullptr, c.carried) << c.what;
    }
}

TEST(HeaderPass, DamagedOrUnreadableInputsCarryNothingSilently)
{
    const std::string picture = with_segments(colour_picture(), segment(0xE1, exif_payload(true, {orientation(6)})) +
                                                                    icc_chunk(1, 1, test_profile("RGB ", 200)));
    // The last input holds a whole, valid EXIF segment before the header goes wrong, and still has
    // to give nothing: what was gathered before a failure is not kept.
    const std::string cases[] = {
        "",
        "not a picture",
        picture.substr(0, 2),
        picture.substr(0, 30),   // cut inside the EXIF segment
        // an EXIF segment, then a scan with no frame before it
        "\xFF\xD8" + segment(0xE1, exif_payload(true, {orientation(6)})) + std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10),
    };
    // libjpeg's default error handler prints its messages to stderr, so the capture shows whether
    // any of them gets out.
    testing::internal::CaptureStderr();
    for (const std::string &bytes : cases) {
        const CarriedMetadata metadata = metadata_of(bytes);
        EXPECT_TRUE(metadata.empty()) << bytes.size() << " bytes";
        EXPECT_FALSE(metadata.out_of_memory);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A pipe can't be moved back to its start, which the header pass needs, so even a whole picture
// with a good orientation gives empty metadata.
TEST(HeaderPass, APipeCarriesNothing)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string picture = with_segments(colour_picture(), segment(0xE1, exif_payload(true, {orientation(6)})));
    // Nobody reads yet, so the picture has to fit in the pipe's buffer; a much larger one would
    // block here for good.
    ASSERT_EQ(write(fds[1], picture.data(), picture.size()), static_cast<ssize_t>(picture.size()));
    // With the writing end closed, a reader meets the end of the file instead of waiting for more.
    close(fds[1]);
    std::FILE *input = fdopen(fds[0], "rb");
    ASSERT_NE(input, nullptr);
    EXPECT_TRUE(picratio::read_carried_metadata(input).empty());
    std::fclose(input);
}

// The segments written: one APP1 of 34 bytes, then APP2 chunks of at most 65519 profile bytes.
TEST(CarryingSegments, Layout)
{
    EXPECT_EQ(carrying_segments({}), "");

    const std::string exif = carrying_segments(metadata_to_carry(6, ""));
    EXPECT_EQ(exif, segment(0xE1, exif_payload(true, {orientation(6)})));
    // Skips the two marker bytes and the two length bytes, leaving the payload the parser expects.
    EXPECT_EQ(orientation_of(exif.substr(4)), 6);

    // One byte more than two full chunks, the smallest profile that needs three. 65519 is the
    // 65535 a segment length can say, less 2 for the length itself and 14 for the ICC name,
    // sequence number and count.
    const std::string profile = test_profile("RGB ", 2 * 65519 + 1);
    const CarriedMetadata big = metadata_to_carry(8, profile);
    const std::string expected = segment(0xE1, exif_payload(true, {orientation(8)})) +
                                 icc_chunk(1, 3, profile.substr(0, 65519)) +
                                 icc_chunk(2, 3, profile.substr(65519, 65519)) + icc_chunk(3, 3, profile.substr(2 * 65519));
    EXPECT_TRUE(carrying_segments(big) == expected);
    // The APP1 takes 4 + 32 = 36 bytes, so the first profile chunk starts at 36 with its marker
    // and length.
    EXPECT_EQ(expected.substr(4 + 32, 4), std::string("\xFF\xE2\xFF\xFF", 4));  // a full chunk: length 65535

    // A profile of exactly one full chunk must not be followed by an empty second one, and an
    // orientation of 0 must write no APP1.
    const std::string one = test_profile("RGB ", 65519);
    EXPECT_TRUE(carrying_segments(metadata_to_carry(0, one)) == icc_chunk(1, 1, one));

    // Written segments read back through the header pass.
    const CarriedMetadata read_back = metadata_of(with_segments(colour_picture(), carrying_segments(big)));
    EXPECT_EQ(read_back.orientation, 8);
    EXPECT_TRUE(profile_of(read_back) == profile);
}

TEST(CarryingSegments, GoAfterTheJfifHeader)
{
    const std::string picture = colour_picture();
    const auto at = [](const std::string &bytes) {
        return picratio::after_jfif_header(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    };
    ASSERT_EQ(picture.compare(0, 4, "\xFF\xD8\xFF\xE0"), 0);
    // 2 bytes of start marker, 2 of APP0 marker and 16 of segment, its length field included, put
    // the new segments at byte 20.
    EXPECT_EQ(at(picture), 2u + 2 + 16);  // libjpeg's JFIF APP0 holds 16 bytes
    EXPECT_EQ(at(std::string("\xFF\xD8\xFF\xDB", 4)), 2u);
    // The segment claims 16 bytes but 2 are there, so the place falls back to just after the start
    // marker.
    EXPECT_EQ(at(std::string("\xFF\xD8\xFF\xE0\x00\x10", 6)), 2u);  // an APP0 that runs past the end
    // Bytes that don't begin as a JPEG give 0, which differs from the 2 given for a JPEG without a
    // JFIF header.
    EXPECT_EQ(at(""), 0u);
    EXPECT_EQ(at("GIF89a"), 0u);
}

}  // namespace
