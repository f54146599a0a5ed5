// Draws the sample picture that README's first command scales: 800 x 600 pixels of sky,
// sun, hills and a few trees, written as a JPEG at quality 90.
#include <cstdio>

#include <gd.h>

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fputs("usage: draw_sample OUTPUT.jpg\n", stderr);
        return 2;
    }
    const int width = 800;
    const int height = 600;
    gdImagePtr picture = gdImageCreateTrueColor(width, height);
    if (picture == nullptr)
        return 1;
    for (int y = 0; y < height; ++y) {  // sky from deep to pale blue
        const int shade = 90 + 120 * y / height;
        gdImageLine(picture, 0, y, width - 1, y, gdTrueColor(shade / 2, shade, 230));
    }
    gdImageFilledEllipse(picture, 620, 140, 120, 120, gdTrueColor(255, 214, 90));
    gdImageFilledEllipse(picture, 200, 640, 900, 420, gdTrueColor(70, 140, 60));
    gdImageFilledEllipse(picture, 650, 660, 800, 380, gdTrueColor(50, 115, 45));
    for (int tree = 0; tree < 6; ++tree) {
        const int x = 90 + tree * 120;
        const int ground = 470 + (tree % 3) * 15;
        gdImageFilledRectangle(picture, x - 6, ground - 40, x + 6, ground, gdTrueColor(100, 70, 40));
        gdImageFilledEllipse(picture, x, ground - 70, 70, 90, gdTrueColor(30, 90 + tree * 10, 35));
    }
    FILE *output = std::fopen(argv[1], "wb");
    if (output == nullptr) {
        std::perror(argv[1]);
        gdImageDestroy(picture);
        return 1;
    }
    gdImageJpeg(picture, output, 90);
    const bool written = std::ferror(output) == 0;
    gdImageDestroy(picture);
    return std::fclose(output) == 0 && written ? 0 : 1;
}
