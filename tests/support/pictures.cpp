/*
 * Draws test pictures, turns them into JPEG bytes and reads JPEGs back, either as pixels or as
 * header facts. Pictures are passed around as libgd images, and JPEGs are made through libgd or,
 * where a test needs grayscale, CMYK or progressive files, through libjpeg directly. Reading a
 * header turns libjpeg's fatal errors into an empty result, while the libjpeg encoders keep its
 * default handler, which ends the process.
 */
#include "pictures.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>

Image new_image(int width, int height)
{
    Image image(gdImageCreateTrueColor(width, height));
    if (!image)
        throw std::runtime_error("gdImageCreateTrueColor failed");
    return image;
}

// Smooth gradients with two hard-edged shapes on top. Red grows to the right, green downwards, and
// blue falls along the diagonal: at width 100, red runs from 0 to 255 * 99 / 100 = 252.
Image photo(int width, int height)
{
    Image image = new_image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            gdImageSetPixel(image.get(), x, y,
                            gdTrueColor(255 * x / width, 255 * y / height, 255 - 255 * (x + y) / (width + height)));
    gdImageFilledEllipse(image.get(), width / 3, height / 2, width / 4, height / 3, gdTrueColor(250, 240, 30));
    gdImageFilledRectangle(image.get(), width / 2, height / 4, width * 3 / 4, height * 3 / 4, gdTrueColor(20, 40, 160));
    return image;
}

std::string encode_jpeg(gdImagePtr image, int quality)
{
    int size = 0;
    void *data = gdImageJpegPtr(image, &size, quality);
    if (data == nullptr)
        throw std::runtime_error("gdImageJpegPtr failed");
    // The buffer belongs to libgd, so the bytes are copied out before gdFree.
    std::string bytes(static_cast<const char *>(data), static_cast<std::size_t>(size));
    gdFree(data);
    return bytes;
}

// Null means either that the file didn't open or that libgd couldn't decode it.
Image decode_jpeg(const std::filesystem::path &path)
{
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return nullptr;
    Image image(gdImageCreateFromJpeg(file));
    std::fclose(file);
    return image;
}

// A shift of 16 picks red, 8 green and 0 blue. The area must not be empty, since its size is the
// divisor, and pixels outside a truecolor picture count as 0.
double mean_channel(gdImagePtr image, int x, int y, int width, int height, int shift)
{
    double sum = 0;
    for (int row = y; row < y + height; ++row)
        for (int column = x; column < x + width; ++column)
            sum += gdImageGetTrueColorPixel(image, column, row) >> shift & 0xFF;
    return sum / (width * height);
}

namespace {

struct ErrorManager {
    // Must stay the first member: libjpeg only keeps a pointer to this part, and jump_on_error
    // casts it back to the whole struct.
    jpeg_error_mgr public_part;
    std::jmp_buf on_error;
};

// libjpeg requires error_exit never to return, so this jumps back to the setjmp in
// read_jpeg_header.
[[noreturn]] void jump_on_error(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorManager *>(info->err)->on_error, 1);
}

void silence(j_common_ptr, int) {}

// Only the first two of libjpeg's four slots are copied, in natural rather than zigzag order. An
// undefined slot leaves its entry as it was, zeros for both callers.
void copy_tables(JQUANT_TBL *const *tables, std::array<std::array<unsigned, 64>, 2> &into)
{
    for (std::size_t t = 0; t < 2; ++t)
        if (tables[t] != nullptr)
            for (std::size_t i = 0; i < 64; ++i)
                into[t][i] = tables[t]->quantval[i];
}

}  // namespace

std::optional<JpegHeader> read_jpeg_header(const std::string &bytes)
{
    // Zeroed so that the error path can destroy it even if creating it is what failed.
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    info.err = jpeg_std_error(&errors.public_part);
    errors.public_part.error_exit = jump_on_error;
    errors.public_part.emit_message = silence;
    // Set before the first call that can fail, because a jump needs a live target.
    if (setjmp(errors.on_error) != 0) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    jpeg_read_header(&info, TRUE);
    JpegHeader header;
    header.width = static_cast<int>(info.image_width);
    header.height = static_cast<int>(info.image_height);
    header.components = info.num_components;
    header.progressive = info.progressive_mode != 0;
    header.jfif = info.saw_JFIF_marker != 0;
    copy_tables(info.quant_tbl_ptrs, header.quant_tables);
    jpeg_destroy_decompress(&info);
    return header;
}

namespace {

// Encodes the image with libjpeg itself, as `components` samples a pixel made by `samples`,
// in one baseline scan or progressively.
template <typename Samples>
std::string encode_with_libjpeg(gdImagePtr image, int components, J_COLOR_SPACE colour_space, bool progressive,
                                Samples samples)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // Starting from null makes jpeg_mem_dest allocate with malloc, hence std::free below; pointer
    // and size are final only after jpeg_finish_compress.
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(gdImageSX(image));
    info.image_height = static_cast<JDIMENSION>(gdImageSY(image));
    info.input_components = components;
    info.in_color_space = colour_space;
    // Needs the colour space set above, and must precede jpeg_simple_progression, whose scan
    // script it would reset.
    jpeg_set_defaults(&info);  // for CMYK this asks for the Adobe marker
    if (progressive)
        jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(info.image_width * static_cast<std::size_t>(components));
    for (int y = 0; y < gdImageSY(image); ++y) {
        for (std::size_t x = 0; x < info.image_width; ++x)
            samples(gdImageGetTrueColorPixel(image, static_cast<int>(x), y), &row[x * static_cast<std::size_t>(components)]);
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string bytes(reinterpret_cast<const char *>(buffer), size);
    std::free(buffer);
    return bytes;
}

}  // namespace

// Compression never starts, so no size or destination is needed; jpeg_set_defaults alone fills the
// tables that encode_with_libjpeg also uses.
std::array<std::array<unsigned, 64>, 2> default_quant_tables()
{
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    info.in_color_space = JCS_RGB;
    info.input_components = 3;
    jpeg_set_defaults(&info);
    std::array<std::array<unsigned, 64>, 2> tables{};
    copy_tables(info.quant_tbl_ptrs, tables);
    jpeg_destroy_compress(&info);
    return tables;
}

std::string encode_libjpeg(gdImagePtr image, JpegColours colours, bool progressive)
{
    switch (colours) {
    case JpegColours::grayscale:
        // Green alone stands for the grey level, so red and blue are ignored.
        return encode_with_libjpeg(image, 1, JCS_GRAYSCALE, progressive,
                                   [](int pixel, JSAMPLE *out) { out[0] = static_cast<JSAMPLE>(pixel >> 8 & 0xFF); });
    case JpegColours::rgb:
        return encode_with_libjpeg(image, 3, JCS_RGB, progressive, [](int pixel, JSAMPLE *out) {
            out[0] = static_cast<JSAMPLE>(pixel >> 16 & 0xFF);
            out[1] = static_cast<JSAMPLE>(pixel >> 8 & 0xFF);
            out[2] = static_cast<JSAMPLE>(pixel & 0xFF);
        });
    case JpegColours::cmyk:
        break;
    }
    return encode_with_libjpeg(image, 4, JCS_CMYK, progressive, [](int pixel, JSAMPLE *out) {
        // Inverted CMYK: libgd reads a channel back as stored value * stored black / 255.
        const int red = pixel >> 16 & 0xFF, green = pixel >> 8 & 0xFF, blue = pixel & 0xFF;
        // The floor of 1 keeps a black pixel from dividing by zero. For (200, 100, 50) black is
        // 200 and the channels are 255, 127 and 63; reading green back gives 127 * 200 / 255, just
        // under 100.
        const int black = std::max({red, green, blue, 1});
        out[0] = static_cast<JSAMPLE>(red * 255 / black);
        out[1] = static_cast<JSAMPLE>(green * 255 / black);
        out[2] = static_cast<JSAMPLE>(blue * 255 / black);
        out[3] = static_cast<JSAMPLE>(black);
    });
}
