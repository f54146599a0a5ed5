#include "support/coefficient_jpeg.hpp"

#include <cstddef>
#include <cstdlib>

namespace {

constexpr int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                            41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                            30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The entropy-coded segment, with the stuffed zero after every 0xFF and padded with ones.
class BitWriter {
public:
    void put(unsigned value, int count)
    {
        for (int bit = count - 1; bit >= 0; --bit) {
            byte_ = static_cast<unsigned char>(static_cast<unsigned>(byte_) << 1 | (value >> bit & 1u));
            if (++filled_ == 8)
                flush_byte();
        }
    }
    std::string finish()
    {
        while (filled_ != 0)
            put(1, 1);
        return std::move(bytes_);
    }

private:
    void flush_byte()
    {
        bytes_ += static_cast<char>(byte_);
        if (byte_ == 0xFF)
            bytes_ += '\0';
        byte_ = 0;
        filled_ = 0;
    }
    std::string bytes_;
    unsigned char byte_ = 0;
    int filled_ = 0;
};

int category(int value)
{
    int bits = 0;
    for (unsigned magnitude = static_cast<unsigned>(std::abs(value)); magnitude != 0; magnitude >>= 1)
        ++bits;
    return bits;
}

// A value's category's code, then its bits (ones' complement for negative values).
void put_value(BitWriter &out, unsigned code, int code_length, int value)
{
    const int bits = category(value);
    out.put(code, code_length);
    if (bits != 0)
        out.put(static_cast<unsigned>(value < 0 ? value + (1 << bits) - 1 : value), bits);
}

void put16(std::string &out, unsigned value)
{
    out += static_cast<char>(value >> 8 & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

void segment(std::string &out, unsigned marker, const std::string &body)
{
    put16(out, 0xFF00 | marker);
    put16(out, static_cast<unsigned>(body.size() + 2));
    out += body;
}

}  // namespace

// Huffman tables in which every symbol has a code of the same length: the DC table's 16
// categories 5 bits (code = category), the AC table's 242 run/size symbols 8 bits (code = the
// symbol's index: EOB, ZRL, then run << 4 | size in order).
std::string coefficient_jpeg(int blocks_wide, const QuantTable &quant, std::vector<Block> &blocks)
{
    const int blocks_high = static_cast<int>(blocks.size()) / blocks_wide;
    std::string out = "\xFF\xD8";
    std::string dqt(1, '\x10');
    for (int i = 0; i < 64; ++i)
        put16(dqt, quant[static_cast<std::size_t>(zigzag[i])]);
    segment(out, 0xDB, dqt);
    std::string sof = "\x08";  // extended sequential (SOF1), for the 16-bit table
    put16(sof, static_cast<unsigned>(blocks_high * 8));
    put16(sof, static_cast<unsigned>(blocks_wide * 8));
    sof += std::string("\x01\x01\x11\x00", 4);
    segment(out, 0xC1, sof);

    std::string dc_table(1, '\x00');
    std::string dc_counts(16, '\0');
    dc_counts[4] = 16;
    dc_table += dc_counts;
    for (int symbol = 0; symbol < 16; ++symbol)
        dc_table += static_cast<char>(symbol);
    segment(out, 0xC4, dc_table);
    std::string ac_symbols = std::string(1, '\x00') + '\xF0';
    for (int run = 0; run < 16; ++run)
        for (int size = 1; size < 16; ++size)
            ac_symbols += static_cast<char>(run << 4 | size);
    std::string ac_table(1, '\x10');
    std::string ac_counts(16, '\0');
    ac_counts[7] = static_cast<char>(ac_symbols.size());
    ac_table += ac_counts + ac_symbols;
    segment(out, 0xC4, ac_table);
    segment(out, 0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6));

    auto ac_code = [](int run, int size) { return static_cast<unsigned>(2 + run * 15 + size - 1); };
    BitWriter bits;
    int last_dc = 0;  // as the decoder keeps it: an int whose low 16 bits are the coefficient
    for (Block &block : blocks) {
        int difference = static_cast<std::int16_t>(static_cast<std::uint16_t>(block[0] - last_dc));
        if (difference == -32768) {  // would need category 16
            block[0] = static_cast<std::int16_t>(block[0] + 1);
            difference = -32767;
        }
        last_dc += difference;
        put_value(bits, static_cast<unsigned>(category(difference)), 5, difference);
        int run = 0;
        for (int i = 1; i < 64; ++i) {
            const int value = block[static_cast<std::size_t>(zigzag[i])];
            if (value == 0) {
                ++run;
                continue;
            }
            for (; run >= 16; run -= 16)
                bits.put(1, 8);  // ZRL
            put_value(bits, ac_code(run, category(value)), 8, value);
            run = 0;
        }
        if (run != 0)
            bits.put(0, 8);  // EOB
    }
    out += bits.finish();
    out += "\xFF\xD9";
    return out;
}
