// Draws a photo-like benchmark picture: smooth gradients, shapes and per-pixel noise, so
// that its JPEG data is as dense as a camera's. Writes it at quality 90.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <gd.h>

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fputs("usage: make_picture WIDTH HEIGHT OUTPUT.jpg\n", stderr);
        return 2;
    }
    const int width = std::atoi(argv[1]);
    const int height = std::atoi(argv[2]);
    gdImagePtr picture = gdImageCreateTrueColor(width, height);
    if (picture == nullptr)
        return 1;
    for (int i = 0; i < 40; ++i) {  // overlapping shapes give edges at every scale
        const int x = (i * 7919) % width, y = (i * 104729) % height;
        gdImageFilledEllipse(picture, x, y, width / (2 + i % 5), height / (2 + i % 7),
                             gdTrueColor(40 + i * 5 % 200, 90 + i * 11 % 160, 60 + i * 17 % 190));
    }
    std::uint32_t noise = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int grain = static_cast<int>(noise >> 27) - 16;  // -16 to 15
            const int pixel = gdImageGetTrueColorPixel(picture, x, y);
            auto channel = [&](int shift) {
                const int value = (pixel >> shift & 0xFF) + grain + (x + y) % 64 / 8;
                return value < 0 ? 0 : value > 255 ? 255 : value;
            };
            gdImageSetPixel(picture, x, y, gdTrueColor(channel(16), channel(8), channel(0)));
        }
    FILE *output = std::fopen(argv[3], "wb");
    if (output == nullptr)
        return 1;
    gdImageJpeg(picture, output, 90);
    gdImageDestroy(picture);
    return std::fclose(output) == 0 ? 0 : 1;
}
