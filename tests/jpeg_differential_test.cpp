// libgd's JPEG loader and writer and its truecolor images as the command builds them, with
// this project's patches (cmake/libgd), against Debian's: its gd_jpeg.c as it is, and its
// gdImageCreateTrueColor and gdImageDestroy cut from its gd.c, compiled beside them with every
// name given the suffix "Debian". Seeded random pictures are encoded with libjpeg in every form
// a file can take (sizes, samplings, progressive, arithmetic coding, grayscale, RGB, CMYK and
// YCCK with and without Adobe's marker, restart markers, densities), some of them damaged
// (cut short, bytes changed), then read by both loaders: the same image, pixel for pixel, the
// same density and the same messages, in the same order. Each image read is then written by
// both writers (with alpha in some pixels, progressive or not, at random qualities): the same
// bytes.
//
// The cases are split into shards, separate ctest tests that run in parallel; each shard's
// cases come from the seed (PICRATIO_TEST_SEED) and the shard's number, and a failure names
// the case and what differs.
#include <climits>
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gd.h>
#include <gd_errors.h>
#include <gtest/gtest.h>
#include <jpeglib.h>

#include "support/shards.hpp"

extern "C" {
gdImagePtr gdImageCreateFromJpegPtrExDebian(int size, void *data, int ignore_warning);
void *gdImageJpegPtrDebian(gdImagePtr im, int *size, int quality);
gdImagePtr gdImageCreateTrueColorDebian(int sx, int sy);
void gdImageDestroyDebian(gdImagePtr im);
}

namespace {

constexpr std::uint64_t seed = PICRATIO_TEST_SEED;
constexpr int shards = 8;
constexpr int cases_per_shard = PICRATIO_JPEG_DIFFERENTIAL_CASES / shards;

// Everything libgd says while a scope lasts, each message on a line of its own with its
// priority.
class Messages {
public:
    Messages() { gdSetErrorMethod(record); }
    ~Messages() { gdClearErrorMethod(); }
    Messages(const Messages &) = delete;
    Messages &operator=(const Messages &) = delete;

    std::string take()
    {
        std::string said;
        said.swap(text());
        return said;
    }

private:
    static std::string &text()
    {
        static std::string said;
        return said;
    }
    static void record(int priority, const char *format, va_list arguments)
    {
        char line[1024];
        std::vsnprintf(line, sizeof line, format, arguments);
        text() += std::to_string(priority) + ": " + line + "\n";
    }
};

// One picture as libjpeg writes it, and what is then done to it.
struct Case {
    int width = 0, height = 0;
    J_COLOR_SPACE input = JCS_RGB, stored = JCS_YCbCr;
    bool adobe_marker = true, jfif = true;
    int h_sampling = 1, v_sampling = 1, chroma_sampling = 1;
    int quality = 75;
    bool progressive = false, arithmetic = false, optimized = false;
    int restart_interval = 0, restart_rows = 0;
    int density_unit = 0, x_density = 1, y_density = 1;
    enum Damage { intact, cut_short, bytes_changed } damage = intact;
    bool ignore_warnings = false;
    bool alpha = false, interlaced = false;
    int write_quality = -1;
    std::uint32_t pixels_seed = 0;

    std::string describe() const
    {
        std::ostringstream out;
        out << width << "x" << height << " input " << input << " stored " << stored << " sampling " << h_sampling
            << "x" << v_sampling << "/" << chroma_sampling << (adobe_marker ? " Adobe" : "") << (jfif ? " JFIF" : "")
            << " quality " << quality << (progressive ? " progressive" : "") << (arithmetic ? " arithmetic" : "")
            << (optimized ? " optimized" : "") << " restarts " << restart_interval << "/" << restart_rows
            << " density " << density_unit << ":" << x_density << "x" << y_density << " damage " << damage
            << (ignore_warnings ? " ignoring warnings" : "") << ", written" << (alpha ? " with alpha" : "")
            << (interlaced ? " interlaced" : "") << " at " << write_quality;
        return out.str();
    }
};

class CaseMaker {
public:
    explicit CaseMaker(std::uint64_t case_seed) : random_(case_seed) {}

    Case next()
    {
        Case c;
        const int size_kind = pick(0, 19);
        const int largest = size_kind < 17 ? 96 : size_kind < 19 ? 400 : 1500;
        c.width = pick(1, largest);
        c.height = pick(1, largest);
        const int colours = pick(0, 9);
        if (colours < 6) {
            c.input = JCS_RGB;
            c.stored = colours < 5 ? JCS_YCbCr : JCS_RGB;
        } else if (colours < 8) {
            c.input = c.stored = JCS_GRAYSCALE;
        } else {
            c.input = JCS_CMYK;
            c.stored = colours == 8 ? JCS_CMYK : JCS_YCCK;
        }
        c.adobe_marker = pick(0, 3) != 0;
        c.jfif = pick(0, 3) != 0;
        c.h_sampling = pick(1, 2);
        c.v_sampling = pick(1, 2);
        c.chroma_sampling = pick(0, 9) == 0 ? 2 : 1;
        c.quality = pick(0, 3) == 0 ? pick(1, 100) : pick(60, 95);
        c.progressive = pick(0, 3) == 0;
        c.arithmetic = pick(0, 9) == 0;
        c.optimized = pick(0, 3) == 0;
        if (pick(0, 3) == 0) {
            if (pick(0, 1) == 0)
                c.restart_interval = pick(1, 8);
            else
                c.restart_rows = pick(1, 3);
        }
        c.density_unit = pick(0, 2);
        c.x_density = pick(1, 600);
        c.y_density = pick(0, 3) == 0 ? pick(1, 600) : c.x_density;
        const int damage = pick(0, 7);
        c.damage = damage < 6 ? Case::intact : damage == 6 ? Case::cut_short : Case::bytes_changed;
        c.ignore_warnings = pick(0, 3) == 0;
        c.alpha = pick(0, 3) == 0;
        c.interlaced = pick(0, 4) == 0;
        c.write_quality = pick(0, 2) == 0 ? -1 : pick(0, 100);
        c.pixels_seed = static_cast<std::uint32_t>(random_());
        return c;
    }

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

private:
    std::mt19937_64 random_;
};

// Smooth gradients with noise over them, and now and then a band of pure noise: every
// sample value, edges for the upsampling and values the colour conversion clamps.
std::vector<unsigned char> samples(const Case &c, int components)
{
    std::mt19937 random(c.pixels_seed);
    const auto row_size = static_cast<std::size_t>(c.width * components);
    std::vector<unsigned char> out(row_size * static_cast<std::size_t>(c.height));
    const auto noise = random() % 64;
    std::size_t at = 0;
    for (int y = 0; y < c.height; ++y) {
        const bool noisy_band = (y / 8) % 7 == 3;
        for (int x = 0; x < c.width; ++x)
            for (int k = 0; k < components; ++k) {
                int value = (x * (k + 3) * 255 / c.width + y * (5 - k) * 255 / c.height) & 255;
                value += static_cast<int>(random() % (2 * noise + 1) - noise);
                if (noisy_band)
                    value = static_cast<int>(random() & 255);
                out[at++] = static_cast<unsigned char>(value < 0 ? 0 : value > 255 ? 255 : value);
            }
    }
    return out;
}

struct EncoderError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

[[noreturn]] void encoder_failed(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<EncoderError *>(info->err)->jump, 1);
}

// The case's picture as libjpeg writes it, damaged as the case says; "" if libjpeg refused.
std::string encode(const Case &c)
{
    const int components = c.input == JCS_RGB ? 3 : c.input == JCS_GRAYSCALE ? 1 : 4;
    std::vector<unsigned char> pixels = samples(c, components);
    const auto row_size = static_cast<std::size_t>(c.width * components);
    jpeg_compress_struct info{};
    EncoderError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = encoder_failed;
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        return "";
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(c.width);
    info.image_height = static_cast<JDIMENSION>(c.height);
    info.input_components = components;
    info.in_color_space = c.input;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, c.stored);
    jpeg_set_quality(&info, c.quality, TRUE);
    info.write_JFIF_header = c.jfif ? TRUE : FALSE;
    info.write_Adobe_marker = c.adobe_marker ? TRUE : FALSE;
    info.comp_info[0].h_samp_factor = c.h_sampling;
    info.comp_info[0].v_samp_factor = c.v_sampling;
    for (int k = 1; k < info.num_components; ++k)
        info.comp_info[k].h_samp_factor = info.comp_info[k].v_samp_factor = c.chroma_sampling;
    info.arith_code = c.arithmetic ? TRUE : FALSE;
    info.optimize_coding = c.optimized ? TRUE : FALSE;
    info.restart_interval = static_cast<unsigned>(c.restart_interval);
    info.restart_in_rows = c.restart_rows;
    info.density_unit = static_cast<UINT8>(c.density_unit);
    info.X_density = static_cast<UINT16>(c.x_density);
    info.Y_density = static_cast<UINT16>(c.y_density);
    if (c.progressive)
        jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = pixels.data() + row_size * info.next_scanline;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string bytes(reinterpret_cast<char *>(buffer), size);
    std::free(buffer);

    std::mt19937 random(c.pixels_seed ^ 0x9e3779b9u);
    if (c.damage == Case::cut_short) {
        bytes.resize(2 + random() % (bytes.size() - 2));
    } else if (c.damage == Case::bytes_changed) {
        for (int n = 1 + static_cast<int>(random() % 8); n > 0; --n)
            bytes[random() % bytes.size()] = static_cast<char>(random());
    }
    return bytes;
}

// What one loader made of a picture: its messages and, if it gave an image, its size,
// density and every pixel.
std::string loaded(const std::string &said, gdImagePtr image)
{
    std::ostringstream out;
    out << said;
    if (image == nullptr)
        return out.str() + "no image\n";
    out << image->sx << "x" << image->sy << (image->trueColor ? " truecolor" : " palette") << " density "
        << image->res_x << "x" << image->res_y << "\n";
    return out.str();
}

// The first pixel where two images differ, "" if none does.
std::string pixel_difference(gdImagePtr a, gdImagePtr b)
{
    for (int y = 0; y < a->sy; ++y)
        for (int x = 0; x < a->sx; ++x)
            if (a->tpixels[y][x] != b->tpixels[y][x]) {
                char text[96];
                std::snprintf(text, sizeof text, "pixel (%d,%d): Debian's 0x%08x, patched 0x%08x", x, y,
                              static_cast<unsigned>(a->tpixels[y][x]), static_cast<unsigned>(b->tpixels[y][x]));
                return text;
            }
    return "";
}

std::string written(gdImagePtr image, int quality, void *(*write)(gdImagePtr, int *, int))
{
    int size = 0;
    void *bytes = write(image, &size, quality);
    std::string out = bytes != nullptr ? std::string(static_cast<char *>(bytes), static_cast<std::size_t>(size))
                                       : std::string("no bytes");
    gdFree(bytes);
    return out;
}

// What differs between the two loaders, and then the two writers, for the case; "" if
// nothing does.
std::string difference(const Case &c)
{
    std::string bytes = encode(c);
    if (bytes.empty())
        return "";  // parameters libjpeg refuses to write with
    Messages messages;
    gdImagePtr debian = gdImageCreateFromJpegPtrExDebian(static_cast<int>(bytes.size()), bytes.data(),
                                                         c.ignore_warnings);
    const std::string debian_loaded = loaded(messages.take(), debian);
    gdImagePtr patched = gdImageCreateFromJpegPtrEx(static_cast<int>(bytes.size()), bytes.data(), c.ignore_warnings);
    const std::string patched_loaded = loaded(messages.take(), patched);
    std::string differs;
    if (debian_loaded != patched_loaded)
        differs = "loaded: Debian's\n" + debian_loaded + "patched\n" + patched_loaded;
    else if (debian != nullptr)
        differs = pixel_difference(debian, patched);
    if (debian != nullptr)
        gdImageDestroyDebian(debian);
    if (!differs.empty() || patched == nullptr) {
        if (patched != nullptr)
            gdImageDestroy(patched);
        return differs;
    }

    std::mt19937 random(c.pixels_seed ^ 0x85ebca6bu);
    if (c.alpha)
        for (int y = 0; y < patched->sy; ++y)
            for (int x = 0; x < patched->sx; ++x)
                if (random() % 3 == 0)
                    patched->tpixels[y][x] |= static_cast<int>(random() % (gdAlphaMax + 1)) << 24;
    gdImageInterlace(patched, c.interlaced ? 1 : 0);
    const std::string debian_bytes = written(patched, c.write_quality, gdImageJpegPtrDebian);
    const std::string debian_said = messages.take();
    const std::string patched_bytes = written(patched, c.write_quality, gdImageJpegPtr);
    const std::string patched_said = messages.take();
    gdImageDestroy(patched);
    if (debian_said != patched_said)
        return "written: Debian's said\n" + debian_said + "patched said\n" + patched_said;
    if (debian_bytes != patched_bytes)
        return "written: " + std::to_string(debian_bytes.size()) + " bytes from Debian's writer, " +
               std::to_string(patched_bytes.size()) + " from the patched one, not the same";
    return "";
}

class JpegDifferential : public testing::TestWithParam<int> {};

TEST_P(JpegDifferential, SameImagesMessagesAndBytesAsDebians)
{
    check_shard<CaseMaker>(seed, shards, GetParam(), cases_per_shard, difference);
}

INSTANTIATE_TEST_SUITE_P(Shards, JpegDifferential, testing::Range(0, shards));

// A truecolor image of every size libgd refuses (a side of 0 or less, more than 2^31 pixels,
// a row or the row pointers past INT_MAX bytes) and of a few it takes: the same answer and
// messages as Debian's, and for those it takes the same fields and rows of zeros, each row
// its own (the sanitizer build checks each is written within its bounds).
TEST(TrueColorRows, SameAsDebiansForEverySize)
{
    const struct { int width, height; } sizes[] = {
        {0, 5}, {5, 0}, {-1, 3}, {3, -7}, {65536, 32769}, {INT_MAX / 4 + 1, 1},
        {1, static_cast<int>(INT_MAX / sizeof(int *)) + 1}, {1, 1}, {1, 700}, {700, 1}, {3, 5}, {641, 479},
    };
    Messages messages;
    for (const auto &size : sizes) {
        gdImagePtr debian = gdImageCreateTrueColorDebian(size.width, size.height);
        const std::string debian_said = messages.take();
        gdImagePtr patched = gdImageCreateTrueColor(size.width, size.height);
        EXPECT_EQ(messages.take(), debian_said) << size.width << "x" << size.height;
        ASSERT_EQ(patched == nullptr, debian == nullptr) << size.width << "x" << size.height;
        if (patched == nullptr)
            continue;
        EXPECT_EQ(patched->sx, debian->sx);
        EXPECT_EQ(patched->sy, debian->sy);
        EXPECT_EQ(patched->cx2, debian->cx2);
        EXPECT_EQ(patched->cy2, debian->cy2);
        EXPECT_EQ(patched->alphaBlendingFlag, debian->alphaBlendingFlag);
        EXPECT_EQ(patched->transparent, debian->transparent);
        EXPECT_EQ(patched->res_x, debian->res_x);
        EXPECT_EQ(pixel_difference(debian, patched), "") << size.width << "x" << size.height;
        for (int y = 0; y < patched->sy; ++y)
            for (int x = 0; x < patched->sx; ++x)
                patched->tpixels[y][x] = y * patched->sx + x;
        EXPECT_EQ(patched->tpixels[patched->sy - 1][patched->sx - 1], patched->sy * patched->sx - 1);
        EXPECT_EQ(patched->tpixels[0][0], 0);
        gdImageDestroyDebian(debian);
        gdImageDestroy(patched);
    }
}

// A palette image made truecolor has its rows in one block too, with the palette's colours,
// and goes back to a palette, freeing them, without a fault.
TEST(TrueColorRows, PaletteToTrueColorAndBack)
{
    gdImagePtr image = gdImageCreate(37, 23);
    ASSERT_NE(image, nullptr);
    int colours[5];
    for (int k = 0; k < 5; ++k)
        colours[k] = gdImageColorAllocateAlpha(image, 50 * k, 255 - 40 * k, 7 * k, 20 * k);
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x)
            gdImageSetPixel(image, x, y, colours[(x + 3 * y) % 5]);
    ASSERT_EQ(gdImagePaletteToTrueColor(image), 1);
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x) {
            const int k = (x + 3 * y) % 5;
            ASSERT_EQ(image->tpixels[y][x], gdTrueColorAlpha(50 * k, 255 - 40 * k, 7 * k, 20 * k)) << x << "," << y;
        }
    ASSERT_EQ(gdImageTrueColorToPalette(image, 0, 16), 1);
    EXPECT_FALSE(gdImageTrueColor(image));
    gdImageDestroy(image);
}

}  // namespace
