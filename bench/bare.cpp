// The floor for the command: its fixed steps and nothing else, in one process of C calls.
// libjpeg decodes the input from memory into a libgd truecolor picture, libgd's
// gdImageCopyResampled scales it as the command does, and libjpeg encodes the copy into
// memory at quality 75 with 4:2:0 chroma subsampling (libjpeg's defaults, as libgd's encoder
// sets them). No checks, no metadata, no file written while the clock runs.
//
//   bare IN.jpg OUT.jpg RATIO PHASES
//
// The input is read into memory first, and every step is run once untimed, so that the
// pictures, the codec's buffers and the output's memory are all touched before the timed
// pass. The timed pass appends one line to the file PHASES: the seconds spent decoding, in
// gdImageCopyResampled, encoding, and the three together. The copy goes to OUT.jpg, untimed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <gd.h>
#include <jpeglib.h>

namespace {

double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Buffers {
    unsigned char *input;
    unsigned long input_size;
    unsigned char *row;  // one RGB scan line, the wider picture's
    unsigned char *output;
    unsigned long output_size;
    gdImagePtr source;
    gdImagePtr canvas;
};

// Starts reading the JPEG in memory: its header read, the decompressor ready to start.
void read_header(jpeg_decompress_struct &info, jpeg_error_mgr &errors, const Buffers &b)
{
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, b.input, b.input_size);
    jpeg_read_header(&info, TRUE);
}

void decode(Buffers &b)
{
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    read_header(info, errors, b);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    JSAMPROW rows[1] = {b.row};
    while (info.output_scanline < info.output_height) {
        int *pixels = b.source->tpixels[info.output_scanline];
        jpeg_read_scanlines(&info, rows, 1);
        for (unsigned x = 0; x < info.output_width; ++x)
            pixels[x] = gdTrueColor(b.row[3 * x], b.row[3 * x + 1], b.row[3 * x + 2]);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
}

void resample(Buffers &b)
{
    gdImageCopyResampled(b.canvas, b.source, 0, 0, 0, 0, gdImageSX(b.canvas), gdImageSY(b.canvas),
                         gdImageSX(b.source), gdImageSY(b.source));
}

// Into b.output: grown by libjpeg on the untimed pass, then of twice the copy's size.
void encode(Buffers &b)
{
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &b.output, &b.output_size);
    info.image_width = static_cast<JDIMENSION>(gdImageSX(b.canvas));
    info.image_height = static_cast<JDIMENSION>(gdImageSY(b.canvas));
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 75, TRUE);
    jpeg_start_compress(&info, TRUE);
    JSAMPROW rows[1] = {b.row};
    while (info.next_scanline < info.image_height) {
        const int *pixels = b.canvas->tpixels[info.next_scanline];
        for (unsigned x = 0; x < info.image_width; ++x) {
            b.row[3 * x] = static_cast<unsigned char>(gdTrueColorGetRed(pixels[x]));
            b.row[3 * x + 1] = static_cast<unsigned char>(gdTrueColorGetGreen(pixels[x]));
            b.row[3 * x + 2] = static_cast<unsigned char>(gdTrueColorGetBlue(pixels[x]));
        }
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 5) {
        fputs("usage: bare IN.jpg OUT.jpg RATIO PHASES\n", stderr);
        return 2;
    }
    Buffers b{};
    FILE *input = fopen(argv[1], "rb");
    if (!input)
        return 1;
    fseek(input, 0, SEEK_END);
    b.input_size = static_cast<unsigned long>(ftell(input));
    rewind(input);
    b.input = static_cast<unsigned char *>(malloc(b.input_size));
    if (fread(b.input, 1, b.input_size, input) != b.input_size)
        return 1;
    fclose(input);

    // The sizes, as the command computes them, from the input's header.
    jpeg_decompress_struct header;
    jpeg_error_mgr errors;
    read_header(header, errors, b);
    const int source_width = static_cast<int>(header.image_width), source_height = static_cast<int>(header.image_height);
    jpeg_destroy_decompress(&header);
    const double ratio = atof(argv[3]);
    const int width = static_cast<int>(static_cast<long double>(ratio) * source_width);
    const int height = static_cast<int>(static_cast<long double>(ratio) * source_height);
    b.source = gdImageCreateTrueColor(source_width, source_height);
    b.canvas = gdImageCreateTrueColor(width, height);
    b.row = static_cast<unsigned char *>(malloc(3 * static_cast<size_t>(width > source_width ? width : source_width)));

    // The untimed pass, then the timed one over the same buffers.
    decode(b);
    resample(b);
    encode(b);
    free(b.output);
    b.output_size *= 2;  // the same copy again, with room to spare: no growing while timed
    b.output = static_cast<unsigned char *>(malloc(b.output_size));
    memset(b.output, 0, b.output_size);
    const double start = now();
    decode(b);
    const double decoded = now();
    resample(b);
    const double resampled = now();
    encode(b);
    const double encoded = now();

    FILE *phases = fopen(argv[4], "a");
    fprintf(phases, "%.6f %.6f %.6f %.6f\n", decoded - start, resampled - decoded, encoded - resampled, encoded - start);
    fclose(phases);
    FILE *output = fopen(argv[2], "wb");
    fwrite(b.output, 1, b.output_size, output);
    fclose(output);
    return 0;
}
