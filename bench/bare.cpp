// The floor for the command's design: the same libgd calls in the same order, with no checks
// at all, and nothing but C calls, so that it loads no C++ runtime either.
//
//   bare IN.jpg OUT.jpg RATIO [PHASES]
//
// With PHASES, a file name, it appends one line to that file: the seconds spent decoding,
// in gdImageCopyResampled alone, and encoding.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <gd.h>

static double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int main(int argc, char *argv[])
{
    const double start = now();
    FILE *input = fopen(argv[1], "rb");
    gdImagePtr source = gdImageCreateFromJpeg(input);
    fclose(input);
    const double decoded = now();
    const double ratio = atof(argv[3]);
    const int width = static_cast<int>(static_cast<long double>(ratio) * gdImageSX(source));
    const int height = static_cast<int>(static_cast<long double>(ratio) * gdImageSY(source));
    gdImagePtr canvas = gdImageCreateTrueColor(width, height);
    const double allocated = now();
    gdImageCopyResampled(canvas, source, 0, 0, 0, 0, width, height, gdImageSX(source), gdImageSY(source));
    const double resampled = now();
    gdImageDestroy(source);
    const double encoding = now();
    FILE *output = fopen(argv[2], "wb");
    gdImageJpeg(canvas, output, -1);
    fclose(output);
    const double encoded = now();
    gdImageDestroy(canvas);
    if (argc > 4) {
        FILE *phases = fopen(argv[4], "a");
        fprintf(phases, "%.6f %.6f %.6f\n", decoded - start, resampled - allocated, encoded - encoding);
        fclose(phases);
    }
    return 0;
}
