#include "metadata.hpp"

#include <algorithm>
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

// --- Writing segments ---------------------------------------------------------------------

// Each profile chunk in an APP2: "ICC_PROFILE\0", its number from 1, the number of chunks,
// then at most 65519 bytes of the profile, so that the segment's length (65535 at most,
// counting its own 2 bytes and the 14 of the tag) fits. A profile the JPEG library read came
// in at most 255 such chunks, so it always fits in 255 again.
constexpr unsigned char icc_tag[] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
constexpr std::size_t icc_chunk_head = sizeof icc_tag + 2;
constexpr std::size_t max_icc_chunk = 65535 - 2 - icc_chunk_head;
constexpr std::size_t marker_size = 4;  // the marker and the segment's length

bool carries_orientation(const CarriedMetadata &metadata)
{
    return metadata.orientation >= 2 && metadata.orientation <= 8;
}

std::size_t icc_profile_size(const CarriedMetadata &metadata)
{
    return metadata.icc_profile ? metadata.icc_profile_size : 0;
}

std::size_t icc_chunk_count(const CarriedMetadata &metadata)
{
    const std::size_t chunks = (icc_profile_size(metadata) + max_icc_chunk - 1) / max_icc_chunk;
    return chunks <= 255 ? chunks : 0;
}

bool write_bytes(std::FILE *output, const void *bytes, std::size_t size)
{
    return std::fwrite(bytes, 1, size, output) == size;
}

// A marker and the length of a segment whose payload has `payload_size` bytes.
bool write_marker(std::FILE *output, int marker, std::size_t payload_size)
{
    const std::size_t length = payload_size + 2;  // the length counts its own two bytes
    const unsigned char head[marker_size] = {0xFF, static_cast<unsigned char>(marker),
                                             static_cast<unsigned char>(length >> 8),
                                             static_cast<unsigned char>(length & 0xFF)};
    return write_bytes(output, head, sizeof head);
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

bool write_carrying_segments(std::FILE *output, const CarriedMetadata &metadata)
{
    if (carries_orientation(metadata)) {
        unsigned char exif[orientation_block_size];
        build_orientation_block(metadata.orientation, exif);
        if (!write_marker(output, JPEG_APP0 + 1, sizeof exif) || !write_bytes(output, exif, sizeof exif))
            return false;
    }
    const std::size_t size = icc_profile_size(metadata);
    const std::size_t chunks = icc_chunk_count(metadata);
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
        const std::size_t begin = chunk * max_icc_chunk;
        const std::size_t length = std::min(max_icc_chunk, size - begin);
        const unsigned char numbers[] = {static_cast<unsigned char>(chunk + 1), static_cast<unsigned char>(chunks)};
        if (!write_marker(output, JPEG_APP0 + 2, icc_chunk_head + length) ||
            !write_bytes(output, icc_tag, sizeof icc_tag) || !write_bytes(output, numbers, sizeof numbers) ||
            !write_bytes(output, metadata.icc_profile.get() + begin, length))
            return false;
    }
    return true;
}

std::size_t carrying_segments_size(const CarriedMetadata &metadata)
{
    const std::size_t chunks = icc_chunk_count(metadata);
    return (carries_orientation(metadata) ? marker_size + orientation_block_size : 0) +
           (chunks > 0 ? chunks * (marker_size + icc_chunk_head) + icc_profile_size(metadata) : 0);
}

std::size_t after_jfif_header(const unsigned char *jpeg, std::size_t size)
{
    if (size < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return 0;
    if (size >= 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) {
        const std::size_t end = 4 + (std::size_t{jpeg[4]} << 8 | jpeg[5]);
        if (end <= size)
            return end;
    }
    return 2;
}

}  // namespace picratio
