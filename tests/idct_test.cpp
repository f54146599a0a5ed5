// libjpeg-turbo's 8x8 inverse DCT, as the command decodes with it, against a reference
// computed here in 64-bit integers: every sample of pictures of random blocks, with
// coefficients and quantization values over their whole ranges, typical of photos, and near
// the bound below which the library takes the processor's own IDCT (SIMD or C) rather than
// its 64-bit one. The same samples on every processor and with every SIMD unit (ctest runs
// the program again with JSIMD_FORCE... set) is what makes damaged and crafted pictures
// give the same output bytes everywhere.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include "support/coefficient_jpeg.hpp"

namespace {

constexpr std::uint64_t seed = PICRATIO_TEST_SEED;

// The largest multiplier of each input in one 1-D pass of the IDCT, in units of 2^-13.
constexpr std::int64_t max_multiplier[8] = {8192, 11363, 10703, 11362, 8192, 11362, 10704, 11363};

// The integer IDCT of Loeffler, Ligtenberg and Moschytz with 13-bit constants, as
// libjpeg's "islow" method defines it, in 64-bit arithmetic: two 1-D passes, the first's
// results kept to 2 more bits and stored as int, the second's shifted down by 18 and
// range-limited through 10 bits, as libjpeg's table does.
struct Pass {
    std::int64_t out[8];
};

Pass one_dimensional(const std::int64_t in[8])
{
    const std::int64_t even_rot = (in[2] + in[6]) * 4433;
    const std::int64_t even2 = even_rot - in[6] * 15137, even3 = even_rot + in[2] * 6270;
    const std::int64_t even0 = (in[0] + in[4]) * 8192, even1 = (in[0] - in[4]) * 8192;
    const std::int64_t t10 = even0 + even3, t13 = even0 - even3, t11 = even1 + even2, t12 = even1 - even2;

    std::int64_t odd0 = in[7], odd1 = in[5], odd2 = in[3], odd3 = in[1];
    std::int64_t z1 = odd0 + odd3, z2 = odd1 + odd2, z3 = odd0 + odd2, z4 = odd1 + odd3;
    const std::int64_t z5 = (z3 + z4) * 9633;
    odd0 *= 2446;
    odd1 *= 16819;
    odd2 *= 25172;
    odd3 *= 12299;
    z1 *= -7373;
    z2 *= -20995;
    z3 = z3 * -16069 + z5;
    z4 = z4 * -3196 + z5;
    odd0 += z1 + z3;
    odd1 += z2 + z4;
    odd2 += z2 + z3;
    odd3 += z1 + z4;
    return {{t10 + odd3, t11 + odd2, t12 + odd1, t13 + odd0, t13 - odd0, t12 - odd1, t11 - odd2, t10 - odd3}};
}

std::int64_t descale(std::int64_t value, int bits) { return (value + (std::int64_t{1} << (bits - 1))) >> bits; }

// libjpeg's post-IDCT range limit, indexed by the low 10 bits of the result.
std::uint8_t range_limited(std::int64_t value)
{
    const int index = static_cast<int>(value & 1023);
    if (index < 128)
        return static_cast<std::uint8_t>(index + 128);
    if (index < 512)
        return 255;
    if (index < 896)
        return 0;
    return static_cast<std::uint8_t>(index - 896);
}

std::array<std::uint8_t, 64> reference_idct(const Block &block, const QuantTable &quant)
{
    std::int64_t workspace[64];
    for (int column = 0; column < 8; ++column) {
        std::int64_t in[8];
        for (int row = 0; row < 8; ++row) {
            const std::size_t at = static_cast<std::size_t>(row * 8 + column);
            // The multiplier as the library stores it: a short.
            in[row] = std::int64_t{block[at]} * static_cast<std::int16_t>(quant[at]);
        }
        const Pass pass = one_dimensional(in);
        for (int row = 0; row < 8; ++row)
            workspace[row * 8 + column] = static_cast<std::int32_t>(descale(pass.out[row], 11));
    }
    std::array<std::uint8_t, 64> samples{};
    for (int row = 0; row < 8; ++row) {
        const Pass pass = one_dimensional(&workspace[row * 8]);
        for (int column = 0; column < 8; ++column)
            samples[static_cast<std::size_t>(row * 8 + column)] = range_limited(descale(pass.out[column], 18));
    }
    return samples;
}

// The bound's exact value, times 2^29: the guard's path is the processor's own IDCT when it
// is at most 511 * 2^29.
std::int64_t bound_times_2_29(const Block &block, const QuantTable &quant)
{
    std::int64_t sum = 0;
    for (std::size_t at = 0; at < 64; ++at)
        sum += max_multiplier[at / 8] * max_multiplier[at % 8] *
               std::llabs(std::int64_t{block[at]} * static_cast<std::int16_t>(quant[at]));
    return sum;
}

// The decoded samples of a grayscale picture, block by block.
std::vector<std::array<std::uint8_t, 64>> decode_blocks(const std::string &jpeg, int blocks_wide)
{
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    info.dct_method = JDCT_ISLOW;  // as libgd asks
    jpeg_start_decompress(&info);
    const std::size_t width = info.output_width, height = info.output_height;
    std::vector<JSAMPLE> samples(width * height);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = &samples[info.output_scanline * width];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::vector<std::array<std::uint8_t, 64>> blocks(width * height / 64);
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x)
            blocks[(y / 8) * static_cast<std::size_t>(blocks_wide) + x / 8][(y % 8) * 8 + x % 8] = samples[y * width + x];
    return blocks;
}

using Random = std::mt19937_64;

int uniform(Random &random, int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); }

// A kind of picture: its quantization table and its blocks.
struct Kind {
    const char *name;
    std::function<QuantTable(Random &)> table;
    std::function<Block(Random &, const QuantTable &)> block;
};

std::ostream &operator<<(std::ostream &out, const Kind &kind) { return out << kind.name; }

QuantTable table_of(Random &random, int low, int high)
{
    QuantTable table{};
    for (auto &value : table)
        value = static_cast<std::uint16_t>(uniform(random, low, high));
    return table;
}

// Coefficients in [-limit, limit], each nonzero with probability `density`.
Block sparse_block(Random &random, int limit, double density)
{
    Block block{};
    std::bernoulli_distribution nonzero(density);
    for (auto &value : block)
        if (nonzero(random))
            value = static_cast<std::int16_t>(uniform(random, -limit, limit));
    return block;
}

// A random block scaled so that its bound lands between 0.8 and 1.2 times 511, with an even
// chance of either side.
Block near_the_bound(Random &random, const QuantTable &quant)
{
    for (;;) {
        const Block shape = sparse_block(random, 1000, std::uniform_real_distribution<double>(0.05, 1)(random));
        const double bound = static_cast<double>(bound_times_2_29(shape, quant)) / (1 << 29) / 1000;
        if (bound == 0)
            continue;
        const double scale = 511 * std::uniform_real_distribution<double>(0.8, 1.2)(random) / bound;
        Block block{};
        for (std::size_t at = 0; at < 64; ++at)
            block[at] = static_cast<std::int16_t>(std::lround(shape[at] * scale / 1000));
        return block;
    }
}

const Kind kinds[] = {
    // Anything a 16-bit table and the coefficients' whole range can hold: past the bound.
    {"whole_ranges", [](Random &r) { return table_of(r, 1, 65535); },
     [](Random &r, const QuantTable &) { return sparse_block(r, 32767, r() % 2 ? 1.0 : 0.1); }},
    // An 8-bit table, coefficients as large as they come.
    {"eight_bit_table", [](Random &r) { return table_of(r, 1, 255); },
     [](Random &r, const QuantTable &) { return sparse_block(r, 32767, 0.2); }},
    // A table of 255s with small coefficients, as in noise saved at the lowest quality.
    {"table_of_255s", [](Random &) { QuantTable t; t.fill(255); return t; },
     [](Random &r, const QuantTable &) { return sparse_block(r, 2, 0.1); }},
    {"near_the_bound", [](Random &r) { return table_of(r, 1, 255); }, near_the_bound},
    {"near_the_bound_16_bit_table", [](Random &r) { return table_of(r, 1, 4000); }, near_the_bound},
    // A photo's: a smooth DC and a few small AC values over a typical table.
    {"photo_like", [](Random &r) { return table_of(r, 2, 40); },
     [](Random &r, const QuantTable &) {
         Block block = sparse_block(r, 6, 0.15);
         block[0] = static_cast<std::int16_t>(uniform(r, -60, 60));
         return block;
     }},
};

class Idct : public testing::TestWithParam<Kind> {};

TEST_P(Idct, EverySampleAsTheReference)
{
    const Kind &kind = GetParam();
    constexpr int pictures = 40, blocks_wide = 16, blocks_high = 16;
    std::uint64_t salt = 14695981039346656037u;  // FNV-1a of the name: the same cases on every processor
    for (const char *c = kind.name; *c != '\0'; ++c)
        salt = (salt ^ static_cast<unsigned char>(*c)) * 1099511628211u;
    Random random(seed ^ salt);
    int below = 0, above = 0;
    for (int picture = 0; picture < pictures; ++picture) {
        const QuantTable quant = kind.table(random);
        std::vector<Block> blocks;
        for (int i = 0; i < blocks_wide * blocks_high; ++i)
            blocks.push_back(kind.block(random, quant));
        const std::string jpeg = coefficient_jpeg(blocks_wide, quant, blocks);
        const auto decoded = decode_blocks(jpeg, blocks_wide);
        ASSERT_EQ(decoded.size(), blocks.size());
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            (bound_times_2_29(blocks[i], quant) <= std::int64_t{511} << 29 ? below : above)++;
            const auto expected = reference_idct(blocks[i], quant);
            if (decoded[i] == expected)
                continue;
            std::string coefficients;
            for (std::size_t at = 0; at < 64; ++at)
                coefficients += std::to_string(blocks[i][at]) + "*" + std::to_string(quant[at]) + " ";
            FAIL() << "picture " << picture << ", block " << i << ": the samples differ from the reference; "
                   << "coefficient*quantization: " << coefficients;
        }
    }
    std::printf("%s: %d blocks at most the bound, %d above\n", kind.name, below, above);
}

INSTANTIATE_TEST_SUITE_P(Blocks, Idct, testing::ValuesIn(kinds),
                         [](const testing::TestParamInfo<Kind> &row) { return std::string(row.param.name); });

}  // namespace
