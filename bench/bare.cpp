// The floor for the command: its fixed steps and nothing else, in C calls. libjpeg decodes the
// input from memory straight into a libgd truecolor picture's rows, libgd's
// gdImageCopyResampled scales it onto a canvas with blending off, as the command does, and
// libjpeg encodes the copy straight from the canvas's rows into memory at quality 75 with
// 4:2:0 chroma subsampling (libjpeg's defaults, as libgd's encoder sets them). No checks, no
// metadata. Its pixels are the command's.
//
//   bare IN.jpg OUT.jpg RATIO           the floor as a fresh process, timed from outside
//   bare IN.jpg OUT.jpg RATIO PHASES    the warm phases, timed inside
//
// As a fresh process (the floor the command is held to): it reads the input, decodes it into
// fresh pictures, resamples, encodes and writes OUT.jpg once, and exits, freeing nothing, so
// that a run's time from outside is the necessary work of one run of the command, start-up
// and fresh memory included.
//
// With PHASES (the breakdown): every step is run once untimed first, so that the pictures,
// the codec's buffers and the output's memory are touched before the timed pass, which
// appends one line to the file PHASES: the seconds spent decoding, in gdImageCopyResampled,
// encoding, and the three together. The copy goes to OUT.jpg, untimed.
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

// libgd's truecolor int, 0x00RRGGBB, as libjpeg-turbo's extended colour space (a
// little-endian processor's bytes B, G, R, X), which libjpeg decodes into and encodes from
// straight; the X byte, libgd's alpha, comes out of the decoder as 0xff and is cleared.
constexpr J_COLOR_SPACE gd_pixels = JCS_EXT_BGRX;
constexpr JDIMENSION rows_a_call = 16;

// Points rows[] at up to rows_a_call of the picture's rows from the first; their number.
JDIMENSION point_rows(JSAMPROW rows[], gdImagePtr picture, JDIMENSION first, JDIMENSION height)
{
    const JDIMENSION count = height - first < rows_a_call ? height - first : rows_a_call;
    for (JDIMENSION k = 0; k < count; ++k)
        rows[k] = reinterpret_cast<JSAMPROW>(picture->tpixels[first + k]);
    return count;
}

void decode(Buffers &b)
{
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    read_header(info, errors, b);
    info.out_color_space = gd_pixels;
    jpeg_start_decompress(&info);
    JSAMPROW rows[rows_a_call];
    while (info.output_scanline < info.output_height) {
        const JDIMENSION first = info.output_scanline;
        const JDIMENSION count = jpeg_read_scanlines(
            &info, rows, point_rows(rows, b.source, first, info.output_height));
        for (JDIMENSION k = 0; k < count; ++k) {
            unsigned *pixels = reinterpret_cast<unsigned *>(b.source->tpixels[first + k]);
            for (JDIMENSION x = 0; x < info.output_width; ++x)
                pixels[x] &= 0x00ffffffu;
        }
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
    info.input_components = 4;
    info.in_color_space = gd_pixels;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 75, TRUE);
    jpeg_start_compress(&info, TRUE);
    JSAMPROW rows[rows_a_call];
    while (info.next_scanline < info.image_height)
        jpeg_write_scanlines(&info, rows, point_rows(rows, b.canvas, info.next_scanline, info.image_height));
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
}

// The input, read into memory; false if it can't be.
bool read_input(const char *path, Buffers &b)
{
    FILE *input = fopen(path, "rb");
    if (!input)
        return false;
    fseek(input, 0, SEEK_END);
    b.input_size = static_cast<unsigned long>(ftell(input));
    rewind(input);
    b.input = static_cast<unsigned char *>(malloc(b.input_size));
    const bool read = fread(b.input, 1, b.input_size, input) == b.input_size;
    fclose(input);
    return read;
}

bool write_output(const char *path, const Buffers &b)
{
    FILE *output = fopen(path, "wb");
    if (!output)
        return false;
    const bool written = fwrite(b.output, 1, b.output_size, output) == b.output_size;
    return fclose(output) == 0 && written;
}

// The source picture and the canvas, fresh, at the sizes the command computes from the
// input's header and the ratio.
void create_pictures(Buffers &b, double ratio)
{
    jpeg_decompress_struct header;
    jpeg_error_mgr errors;
    read_header(header, errors, b);
    const int source_width = static_cast<int>(header.image_width), source_height = static_cast<int>(header.image_height);
    jpeg_destroy_decompress(&header);
    const int width = static_cast<int>(static_cast<long double>(ratio) * source_width);
    const int height = static_cast<int>(static_cast<long double>(ratio) * source_height);
    b.source = gdImageCreateTrueColor(source_width, source_height);
    b.canvas = gdImageCreateTrueColor(width, height);
    gdImageAlphaBlending(b.canvas, 0);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 4 && argc != 5) {
        fputs("usage: bare IN.jpg OUT.jpg RATIO [PHASES]\n", stderr);
        return 2;
    }
    Buffers b{};
    if (!read_input(argv[1], b))
        return 1;
    create_pictures(b, atof(argv[3]));
    if (argc == 4) {  // the fresh process: once, straight through
        decode(b);
        resample(b);
        encode(b);
        return write_output(argv[2], b) ? 0 : 1;
    }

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
    return write_output(argv[2], b) ? 0 : 1;
}
