#include "metadata.hpp"

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>  // after jpeglib.h, which it needs

#include "exif.hpp"

namespace picratio {
namespace {

// --- The header pass ------------------------------------------------------------------------

// An error manager that never ends the process and never prints: an error jumps back to the
// pass, and warnings are dropped.
struct QuietErrors {
    jpeg_error_mgr manager;
    std::jmp_buf on_error;
};

[[noreturn]] void jump_back(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<QuietErrors *>(info->err)->on_error, 1);
}

void drop_message(j_common_ptr) {}
void drop_warning(j_common_ptr, int) {}

// What the header pass found, in plain values, so that nothing with a destructor lives in the
// frame that the error jump crosses.
struct HeaderFindings {
    int orientation = 0;
    JOCTET *profile = nullptr;  // malloc'ed by the JPEG library
    unsigned profile_size = 0;
    bool colour = false;        // decodes as three-component YCbCr or RGB
    bool out_of_memory = false;
};

void read_header(std::FILE *input, jpeg_decompress_struct &info, QuietErrors &errors,
                 HeaderFindings &findings)
{
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jump_back;
    errors.manager.output_message = drop_message;
    errors.manager.emit_message = drop_warning;
    if (setjmp(errors.on_error) != 0) {
        findings.out_of_memory = errors.manager.msg_code == JERR_OUT_OF_MEMORY;
        return;  // the caller destroys the decompressor, and any profile read so far
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, input);
    constexpr unsigned whole_segment = 0xFFFF;  // a segment's length field counts 2 of its bytes
    jpeg_save_markers(&info, JPEG_APP0 + 1, whole_segment);
    jpeg_save_markers(&info, JPEG_APP0 + 2, whole_segment);
    jpeg_read_header(&info, TRUE);  // stops at the start of scan

    for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 1 && starts_as_exif(marker->data, marker->data_length)) {
            findings.orientation = exif_orientation(marker->data, marker->data_length);
            break;  // the first EXIF segment decides
        }
    }
    findings.colour = info.num_components == 3 &&
                      (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB);
    // Puts the chunks together by their numbers, and rejects missing, repeated or
    // inconsistent ones (with a warning, which is dropped).
    jpeg_read_icc_profile(&info, &findings.profile, &findings.profile_size);
}

// The profile's data colour space, at bytes 16 to 19 of its header.
bool is_rgb_profile(const JOCTET *profile, unsigned size)
{
    constexpr std::size_t colour_space_offset = 16;
    return size >= colour_space_offset + 4 && std::memcmp(profile + colour_space_offset, "RGB ", 4) == 0;
}

}  // namespace

CarriedMetadata read_carried_metadata(std::FILE *input)
{
    CarriedMetadata carried;
    if (std::fseek(input, 0, SEEK_SET) != 0)
        return carried;  // a pipe: what has been read is gone
    jpeg_decompress_struct info{};
    QuietErrors errors{};
    HeaderFindings findings;
    read_header(input, info, errors, findings);
    jpeg_destroy_decompress(&info);
    carried.icc_profile.reset(findings.profile);
    carried.icc_profile_size = findings.profile_size;
    carried.out_of_memory = findings.out_of_memory;
    carried.orientation = carried.out_of_memory ? 0 : findings.orientation;
    // The copy is always RGB: libgd converts grayscale and CMYK itself, so only a profile of
    // three-component colour and an RGB data space still describes its pixels.
    if (carried.out_of_memory || !findings.colour || !is_rgb_profile(findings.profile, findings.profile_size)) {
        carried.icc_profile.reset();
        carried.icc_profile_size = 0;
    }
    return carried;
}

}  // namespace picratio
