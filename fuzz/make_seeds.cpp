// Writes the seed pictures for the command fuzz target into a folder: small baseline,
// progressive, grayscale, one-pixel and high-quality JPEGs.
#include <cstdio>
#include <filesystem>

#include "support/pictures.hpp"
#include "support/run.hpp"

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fputs("usage: make_seeds FOLDER\n", stderr);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    write_file(folder / "photo.jpg", encode_jpeg(photo(48, 32).get(), 75));
    write_file(folder / "quality100.jpg", encode_jpeg(photo(17, 9).get(), 100));
    write_file(folder / "one-pixel.jpg", encode_jpeg(photo(1, 1).get(), 75));
    write_file(folder / "tall.jpg", encode_jpeg(photo(2, 40).get(), 50));
    write_file(folder / "gray.jpg", encode_grayscale_jpeg(photo(24, 16).get()));
    Image progressive = photo(32, 24);
    gdImageInterlace(progressive.get(), 1);
    write_file(folder / "progressive.jpg", encode_jpeg(progressive.get(), 75));
    return 0;
}
