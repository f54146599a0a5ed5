// Pictures for the tests: drawn and encoded with libgd, read back with libgd and libjpeg.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include <gd.h>

#include "owned_image.hpp"

// An image that frees itself, as the command's own are.
using Image = picratio::OwnedImage;

Image new_image(int width, int height);  // truecolor, black

// A photo-like picture: smooth gradients with a few shapes.
Image photo(int width, int height);

// The JPEG encoding of an image (quality -1 is the library's default).
std::string encode_jpeg(gdImagePtr image, int quality);

// The image written with libjpeg at its default quality, in forms libgd does not write: one
// component (the green channel), or four (CMYK stored inverted with an Adobe marker, as
// libgd reads it back, the black taken from the brightest channel); and optionally
// progressive.
enum class JpegColours { rgb, grayscale, cmyk };
std::string encode_libjpeg(gdImagePtr image, JpegColours colours, bool progressive);

// Decodes a JPEG file with libgd; null if it can't.
Image decode_jpeg(const std::filesystem::path &path);

// The mean of one channel (16 red, 8 green, 0 blue) over a rectangle.
double mean_channel(gdImagePtr image, int x, int y, int width, int height, int shift);

// What a JPEG stream's header says, read with libjpeg.
struct JpegHeader {
    int width = 0;
    int height = 0;
    int components = 0;
    bool progressive = false;
    bool jfif = false;
    std::array<std::array<unsigned, 64>, 2> quant_tables{};  // luminance, chrominance
};
std::optional<JpegHeader> read_jpeg_header(const std::string &bytes);

// The quantisation tables that libjpeg uses at its default quality.
std::array<std::array<unsigned, 64>, 2> default_quant_tables();
