/*
 * Builds JPEG segments and the blocks inside them byte by byte, and walks the segments of an
 * existing JPEG. The builders nest: exif_payload gives a bare payload that segment() has to wrap,
 * while icc_chunk gives a whole segment, and with_segments inserts finished segments at the place
 * header_segments finds. Numbers of several bytes are written through put(), big-endian for JPEG
 * and ICC fields and in the chosen order for TIFF ones. The last functions turn metadata records
 * into strings and back.
 */
#include "segments.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "exif.hpp"
#include "encoded_copy.hpp"
#include "metadata.hpp"

namespace {

// Appends the low `bytes` bytes of `value`: 0x0112 in two bytes becomes 01 12 big-endian and 12 01
// little-endian.
void put(std::string &out, std::uint64_t value, int bytes, bool big_endian)
{
    for (int i = 0; i < bytes; ++i) {
        const int shift = 8 * (big_endian ? bytes - 1 - i : i);
        out += static_cast<char>(value >> shift & 0xFF);
    }
}

void put_entry(std::string &tiff, const IfdEntry &entry, bool big_endian)
{
    put(tiff, entry.tag, 2, big_endian);
    put(tiff, entry.type, 2, big_endian);
    put(tiff, entry.count, 4, big_endian);
    // A single SHORT sits at the start of the four-byte field. Big-endian, 6 must be 00 06 00 00;
    // written as four bytes it would be 00 00 00 06 and read back as 0.
    if (entry.type == 3 && entry.count == 1) {
        put(tiff, entry.value, 2, big_endian);
        put(tiff, 0, 2, big_endian);
    } else {
        put(tiff, entry.value, 4, big_endian);
    }
}

}  // namespace

std::string segment(int marker, const std::string &payload)
{
    // The 16-bit length counts its own two bytes, which leaves 65535 - 2 for the payload.
    if (payload.size() > 65533)
        throw std::length_error("a segment holds at most 65533 bytes");
    std::string out{'\xFF', static_cast<char>(marker)};
    put(out, payload.size() + 2, 2, true);
    return out + payload;
}

std::vector<Segment> header_segments(const std::string &jpeg)
{
    if (jpeg.compare(0, 2, "\xFF\xD8") != 0)
        return {};
    std::vector<Segment> segments{{0, 2, 0xD8}};
    std::size_t at = 2;
    // `at` never passes the end, so the subtraction can't wrap. Four bytes are needed to read FF,
    // the marker and the length.
    while (jpeg.size() - at >= 4 && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        const std::size_t length =
            std::size_t{static_cast<unsigned char>(jpeg[at + 2])} << 8 | static_cast<unsigned char>(jpeg[at + 3]);
        // The length leaves out FF and the marker. In a 20-byte stream with `at` at 2, it can be
        // 16 at most.
        if (length < 2 || jpeg.size() - at - 2 < length)
            break;
        segments.push_back({at, 2 + length, marker});
        at += 2 + length;
        if (marker == 0xDA)
            break;
    }
    return segments;
}

std::string with_segments(const std::string &jpeg, const std::string &segments)
{
    const std::vector<Segment> header = header_segments(jpeg);
    // An APP0 counts only directly after the start-of-image marker, and by its marker alone. One
    // of 18 bytes puts the insertion at 20; without one it is at 2.
    const std::size_t at = header.size() >= 2 && header[1].marker == 0xE0 ? header[1].offset + header[1].size : 2;
    return jpeg.substr(0, at) + segments + jpeg.substr(at);
}

std::string exif_payload(bool big_endian, const std::vector<IfdEntry> &entries, bool gps)
{
    std::vector<IfdEntry> ifd0 = entries;
    // A two-byte entry count, 12 bytes an entry and the four-byte offset of the next IFD. One
    // entry plus the GPS pointer takes 2 + 24 + 4 = 30 bytes.
    const std::size_t ifd0_size = 2 + 12 * (ifd0.size() + (gps ? 1 : 0)) + 4;
    // Offsets count from the byte-order mark, not from "Exif", so 8 is the TIFF header alone; in
    // the same example the GPS IFD starts at 38. The pointer goes last, and entries are written in
    // the order given, unsorted.
    if (gps)
        ifd0.push_back({gps_ifd_tag, 4, 1, static_cast<std::uint32_t>(8 + ifd0_size)});
    std::string tiff = big_endian ? "MM" : "II";
    put(tiff, 42, 2, big_endian);
    put(tiff, 8, 4, big_endian);
    put(tiff, ifd0.size(), 2, big_endian);
    for (const IfdEntry &entry : ifd0)
        put_entry(tiff, entry, big_endian);
    put(tiff, 0, 4, big_endian);  // no IFD1
    // This has to follow IFD0 without a gap, where the pointer says it starts.
    if (gps) {
        // GPSVersionID 2.2.0.0, GPSLatitudeRef "N" (both inline)
        put(tiff, 2, 2, big_endian);
        put(tiff, 0x0000, 2, big_endian);
        put(tiff, 1, 2, big_endian);
        put(tiff, 4, 4, big_endian);
        tiff += std::string("\x02\x02\x00\x00", 4);
        put(tiff, 0x0001, 2, big_endian);
        put(tiff, 2, 2, big_endian);
        put(tiff, 2, 4, big_endian);
        tiff += std::string("N\0\0\0", 4);
        put(tiff, 0, 4, big_endian);
    }
    // The explicit length keeps the two zero bytes, at which a plain C string would end.
    return std::string("Exif\0\0", 6) + tiff;
}

std::string icc_chunk(int sequence, int count, const std::string &data)
{
    // Twelve bytes with the closing zero; sequence and count take one byte each. That leaves 65519
    // bytes for `data`, beyond which segment() throws.
    std::string payload("ICC_PROFILE\0", 12);
    payload += static_cast<char>(sequence);
    payload += static_cast<char>(count);
    return segment(0xE2, payload + data);
}

std::string test_profile(const char *colour_space, std::size_t size)
{
    if (size < 128)
        throw std::invalid_argument("a profile header takes 128 bytes");
    std::string profile;
    put(profile, size, 4, true);
    profile += "test";                               // preferred CMM
    put(profile, 0x02100000, 4, true);               // version 2.1
    profile += "mntr";                               // device class
    profile += std::string(colour_space, 4);         // data colour space, bytes 16 to 19
    profile += "XYZ ";                               // connection space
    profile += std::string(12, '\0');                // date
    profile += "acsp";                               // signature, bytes 36 to 39
    // The fields above fill 40 bytes. The pattern starts there with 40 * 7 % 251 = 29 and repeats
    // only after 251 bytes, so shifted or swapped pieces show up.
    while (profile.size() < size)
        profile += static_cast<char>(profile.size() * 7 % 251);
    return profile;
}

std::string carrying_segments(const picratio::CarriedMetadata &metadata)
{
    // The first call, without a buffer, gives the size; the second fills the string made to that
    // size.
    std::string bytes(picratio::put_carrying_segments(metadata, nullptr), '\0');
    picratio::put_carrying_segments(metadata, reinterpret_cast<unsigned char *>(bytes.data()));
    return bytes;
}

std::string profile_of(const picratio::CarriedMetadata &metadata)
{
    if (!metadata.icc_profile)
        return "";
    return {reinterpret_cast<const char *>(metadata.icc_profile.get()), metadata.icc_profile_size};
}

picratio::CarriedMetadata metadata_to_carry(int orientation, const std::string &profile)
{
    picratio::CarriedMetadata metadata;
    metadata.orientation = orientation;
    if (!profile.empty()) {
        // The record takes over the malloc'd block. An empty profile skips this and leaves the
        // profile fields as the record was created.
        metadata.icc_profile.reset(static_cast<unsigned char *>(std::malloc(profile.size())));
        std::memcpy(metadata.icc_profile.get(), profile.data(), profile.size());
        metadata.icc_profile_size = profile.size();
    }
    return metadata;
}
