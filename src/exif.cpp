#include "exif.hpp"

#include <cassert>
#include <cstdint>
#include <cstring>

namespace picratio {
namespace {

constexpr unsigned char exif_prefix[] = {'E', 'x', 'i', 'f', 0, 0};
constexpr std::uint16_t tiff_magic = 42;
constexpr std::uint16_t orientation_tag = 0x0112;
constexpr std::uint16_t type_short = 3;
constexpr std::size_t tiff_header_size = 8;  // byte order, 42, offset of IFD0
constexpr std::size_t ifd_entry_size = 12;   // tag, type, count, value or offset
constexpr std::size_t entry_count_size = 2;
constexpr std::size_t next_ifd_size = 4;

static_assert(orientation_block_size ==
              sizeof exif_prefix + tiff_header_size + entry_count_size + ifd_entry_size + next_ifd_size);

// Integers of a TIFF block in its own byte order, read only where they fit.
class TiffBytes {
public:
    TiffBytes(const unsigned char *bytes, std::size_t size, bool big_endian)
        : bytes_(bytes), size_(size), big_endian_(big_endian) {}

    bool fits(std::uint64_t offset, std::uint64_t length) const
    {
        return offset <= size_ && length <= size_ - offset;
    }
    std::uint16_t u16(std::size_t offset) const
    {
        assert(fits(offset, 2));
        const unsigned first = bytes_[offset], second = bytes_[offset + 1];
        return static_cast<std::uint16_t>(big_endian_ ? first << 8 | second : second << 8 | first);
    }
    std::uint32_t u32(std::size_t offset) const
    {
        const std::uint32_t first = u16(offset), second = u16(offset + 2);
        return big_endian_ ? first << 16 | second : second << 16 | first;
    }

private:
    const unsigned char *bytes_;
    std::size_t size_;
    bool big_endian_;
};

// Big-endian integers written into a block.
unsigned char *put_u16(unsigned char *at, std::uint16_t value)
{
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value & 0xFF);
    return at + 2;
}

unsigned char *put_u32(unsigned char *at, std::uint32_t value)
{
    return put_u16(put_u16(at, static_cast<std::uint16_t>(value >> 16)), static_cast<std::uint16_t>(value & 0xFFFF));
}

}  // namespace

bool starts_as_exif(const unsigned char *payload, std::size_t size)
{
    return size >= sizeof exif_prefix && std::memcmp(payload, exif_prefix, sizeof exif_prefix) == 0;
}

int exif_orientation(const unsigned char *payload, std::size_t size)
{
    if (!starts_as_exif(payload, size))
        return 0;
    const unsigned char *tiff = payload + sizeof exif_prefix;
    const std::size_t tiff_size = size - sizeof exif_prefix;
    if (tiff_size < tiff_header_size)
        return 0;
    bool big_endian = false;
    if (tiff[0] == 'M' && tiff[1] == 'M')
        big_endian = true;
    else if (!(tiff[0] == 'I' && tiff[1] == 'I'))
        return 0;
    const TiffBytes bytes(tiff, tiff_size, big_endian);
    if (bytes.u16(2) != tiff_magic)
        return 0;

    // The whole of IFD0 must lie inside the segment: its entry count, then 12 bytes an entry.
    // All in 64 bits, so that no offset or count in the file can wrap around.
    const std::uint64_t ifd = bytes.u32(4);
    if (!bytes.fits(ifd, entry_count_size))
        return 0;
    const std::uint64_t entries = bytes.u16(static_cast<std::size_t>(ifd));
    if (!bytes.fits(ifd + entry_count_size, entries * ifd_entry_size))
        return 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const auto entry = static_cast<std::size_t>(ifd + entry_count_size + i * ifd_entry_size);
        if (bytes.u16(entry) != orientation_tag)
            continue;
        // The first Orientation entry decides. A SHORT with count 1 sits in the first two
        // bytes of the value field.
        if (bytes.u16(entry + 2) != type_short || bytes.u32(entry + 4) != 1)
            return 0;
        const int value = bytes.u16(entry + 8);
        return value >= 2 && value <= 8 ? value : 0;
    }
    return 0;
}

void build_orientation_block(int orientation, unsigned char (&block)[orientation_block_size])
{
    assert(orientation >= 2 && orientation <= 8);
    std::memcpy(block, exif_prefix, sizeof exif_prefix);
    unsigned char *at = block + sizeof exif_prefix;
    *at++ = 'M';
    *at++ = 'M';
    at = put_u16(at, tiff_magic);
    at = put_u32(at, tiff_header_size);  // IFD0 right after the header
    at = put_u16(at, 1);                 // one entry
    at = put_u16(at, orientation_tag);
    at = put_u16(at, type_short);
    at = put_u32(at, 1);  // count
    at = put_u16(at, static_cast<std::uint16_t>(orientation));
    at = put_u16(at, 0);  // the rest of the value field
    at = put_u32(at, 0);  // no next IFD
    assert(at == block + orientation_block_size);
}

}  // namespace picratio
