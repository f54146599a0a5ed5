// The floor for the command's design: the same libgd calls in the same order, with no checks
// at all. With a fifth argument "phases" it prints how long decoding, resampling and encoding
// took, in seconds, on standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gd.h>

int main(int argc, char *argv[])
{
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    FILE *input = std::fopen(argv[1], "rb");
    gdImagePtr source = gdImageCreateFromJpeg(input);
    std::fclose(input);
    const auto decoded = clock::now();
    const double ratio = std::atof(argv[3]);
    const int width = static_cast<int>(static_cast<long double>(ratio) * gdImageSX(source));
    const int height = static_cast<int>(static_cast<long double>(ratio) * gdImageSY(source));
    gdImagePtr canvas = gdImageCreateTrueColor(width, height);
    gdImageCopyResampled(canvas, source, 0, 0, 0, 0, width, height, gdImageSX(source), gdImageSY(source));
    const auto resampled = clock::now();
    FILE *output = std::fopen(argv[2], "wb");
    gdImageJpeg(canvas, output, -1);
    std::fclose(output);
    const auto encoded = clock::now();
    gdImageDestroy(source);
    gdImageDestroy(canvas);
    if (argc > 4 && std::strcmp(argv[4], "phases") == 0) {
        const std::chrono::duration<double> decode = decoded - start, resample = resampled - decoded,
                                            encode = encoded - resampled;
        std::fprintf(stderr, "%.4f %.4f %.4f\n", decode.count(), resample.count(), encode.count());
    }
    return 0;
}
