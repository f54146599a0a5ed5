// Writes the fuzz seeds into two folders: for the command, small baseline, progressive,
// grayscale, one-pixel and high-quality JPEGs, and one of them behind each choice of ratio and
// output; for the header pass, EXIF payloads and small pictures carrying an orientation and
// a colour profile in chunks.
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/pictures.hpp"
#include "support/run.hpp"
#include "support/segments.hpp"

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fputs("usage: make_seeds COMMAND-FOLDER METADATA-FOLDER\n", stderr);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const std::string small_photo = encode_jpeg(photo(48, 32).get(), 75);
    write_file(folder / "photo.jpg", small_photo);
    // The same picture after each choice of the command target's first byte (ratio and
    // output), up to the table's 16 ratios times its 3 ways for the output.
    for (int choice = 0; choice < 48; ++choice)
        write_file(folder / ("photo-choice-" + std::to_string(choice) + ".bin"),
                   std::string(1, static_cast<char>(choice)) + small_photo);
    write_file(folder / "quality100.jpg", encode_jpeg(photo(17, 9).get(), 100));
    write_file(folder / "one-pixel.jpg", encode_jpeg(photo(1, 1).get(), 75));
    write_file(folder / "tall.jpg", encode_jpeg(photo(2, 40).get(), 50));
    write_file(folder / "gray.jpg", encode_libjpeg(photo(24, 16).get(), JpegColours::grayscale, false));
    Image progressive = photo(32, 24);
    gdImageInterlace(progressive.get(), 1);
    write_file(folder / "progressive.jpg", encode_jpeg(progressive.get(), 75));

    const std::filesystem::path metadata = argv[2];
    std::filesystem::create_directories(metadata);
    const IfdEntry make{0x010F, 2, 4, 0x00434241};
    const std::string big_endian = exif_payload(true, {make, {orientation_tag, 3, 1, 6}}, true);
    const std::string little_endian = exif_payload(false, {{orientation_tag, 3, 1, 8}, make});
    write_file(metadata / "exif-big-endian.bin", big_endian);
    write_file(metadata / "exif-little-endian.bin", little_endian);
    const std::string profile = test_profile("RGB ", 300);
    const std::string picture = encode_jpeg(photo(8, 8).get(), 75);
    write_file(metadata / "oriented.jpg", with_segments(picture, segment(0xE1, big_endian)));
    write_file(metadata / "profile-in-chunks.jpg",
               with_segments(picture, segment(0xE1, little_endian) + icc_chunk(2, 2, profile.substr(150)) +
                                          icc_chunk(1, 2, profile.substr(0, 150))));
    return 0;
}
