// The one EXIF tag the copy carries, Orientation: read from the input's APP1 payload, and
// written back as a minimal block of its own.
#pragma once

#include <cstddef>

namespace picratio {

// Whether an APP1 payload (the bytes after the segment's length) is an EXIF block.
bool starts_as_exif(const unsigned char *payload, std::size_t size);

// The orientation to carry from an APP1 payload: 2 to 8 when it starts with "Exif\0\0" and
// IFD0 holds an Orientation entry (SHORT, count 1) with such a value, 0 in every other case,
// damaged ones included. Reads nothing outside the payload.
int exif_orientation(const unsigned char *payload, std::size_t size);

// "Exif\0\0", a big-endian TIFF header pointing at IFD0 just after it, which holds one entry
// and no next IFD: 6 + 8 + 2 + 12 + 4 bytes.
constexpr std::size_t orientation_block_size = 32;

// The APP1 payload that carries `orientation` (2 to 8) alone.
void build_orientation_block(int orientation, unsigned char (&block)[orientation_block_size]);

}  // namespace picratio
