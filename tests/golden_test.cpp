// The command's output is the same, byte for byte, on every processor: each row scales a
// picture drawn here at one ratio and compares the SHA-256 of what the command wrote with
// the digest recorded on amd64. The ratios are those at which libgd's float resampling
// rounds differently when the compiler fuses a multiply and an add (arm64) or keeps float
// intermediates in the x87's 80 bits (i386), plus exact ones (0.25, 0.5, 2). The inputs'
// own digests are checked too, so that a failure says whether the drawing and encoding or
// the scaling differs.
//
// Damaged and crafted pictures too, where libjpeg-turbo is compiled here with its guarded
// IDCT: bits flipped in a scan, a quantization table of 255s, coefficients no encoder makes.
// Their blocks overflow the IDCT's usual arithmetic, which each processor's SIMD unit and
// Debian's C code on 32-bit processors handle in their own ways.
//
// After an update of libgd or libjpeg-turbo that changes their output, re-record the table
// on amd64, with the same build as the suite:
//
//   PICRATIO_GOLDEN_RECORD=1 build/tests/golden_tests --gtest_brief=1 | grep '^    {'
//
// prints every row as below, to paste over `digests`; then check that the suite passes on
// the other processors (.ci/run).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/coefficient_jpeg.hpp"
#include "support/pictures.hpp"
#include "support/run.hpp"
#include "support/sha256.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path picratio_program = PICRATIO_PROGRAM;

// Gradients, shapes and per-pixel grain, like a photo's dense detail, so that most output
// pixels mix several input values.
Image grainy(int width, int height)
{
    Image image = photo(width, height);
    std::uint32_t noise = 20261222;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int grain = static_cast<int>(noise >> 27) - 16;
            const int pixel = gdImageGetTrueColorPixel(image.get(), x, y);
            auto channel = [&](int shift) {
                const int value = (pixel >> shift & 0xFF) + grain;
                return value < 0 ? 0 : value > 255 ? 255 : value;
            };
            gdImageSetPixel(image.get(), x, y, gdTrueColor(channel(16), channel(8), channel(0)));
        }
    return image;
}

struct Picture {
    const char *name;
    std::function<std::string()> draw;
};

// At least about 400 x 300: on smaller pictures the resampler's coordinates stay small
// enough for every processor's float arithmetic to agree anyway.
const Picture pictures[] = {
    {"colour_640x480", [] { return encode_jpeg(grainy(640, 480).get(), 90); }},
    {"smooth_513x385", [] { return encode_jpeg(photo(513, 385).get(), -1); }},
    {"gray_601x449", [] { return encode_libjpeg(grainy(601, 449).get(), JpegColours::grayscale, false); }},
    {"cmyk_479x359", [] { return encode_libjpeg(grainy(479, 359).get(), JpegColours::cmyk, false); }},
    {"progressive_450x301", [] { return encode_libjpeg(grainy(450, 301).get(), JpegColours::rgb, true); }},
    {"tiny_31x17", [] { return encode_jpeg(grainy(31, 17).get(), 90); }},
};
const char *const ratios[] = {"0.25", "0.5", "0.7", "0.9", "1.5", "1.7", "2", "3.3"};

// A photo with `count` bits flipped in its scan, at seeded places: the decoder reads on
// through blocks of nonsense coefficients.
std::string flipped_bits(int count, std::uint32_t seed)
{
    std::string bytes = encode_jpeg(grainy(320, 240).get(), 90);
    const std::size_t scan = bytes.find("\xFF\xDA");
    const std::size_t length = static_cast<std::size_t>(static_cast<unsigned char>(bytes[scan + 2])) << 8 |
                               static_cast<unsigned char>(bytes[scan + 3]);
    const std::size_t data = scan + 2 + length;
    std::mt19937 random(seed);
    for (int i = 0; i < count; ++i) {
        const std::size_t at = data + random() % (bytes.size() - 2 - data);
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
    }
    return bytes;
}

// `blocks_wide` x `blocks_high` blocks of seeded coefficients in [-limit, limit], each nonzero
// with probability `per_mille` / 1000, over one table.
std::string crafted(int blocks_wide, int blocks_high, const QuantTable &quant, int limit, unsigned per_mille,
                    std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<Block> blocks(static_cast<std::size_t>(blocks_wide * blocks_high));
    for (Block &block : blocks)
        for (auto &value : block)
            if (random() % 1000 < per_mille)
                value = static_cast<std::int16_t>(static_cast<int>(random() % (2u * static_cast<unsigned>(limit) + 1)) - limit);
    return coefficient_jpeg(blocks_wide, quant, blocks);
}

QuantTable filled(std::uint16_t value)
{
    QuantTable table;
    table.fill(value);
    return table;
}

const Picture damaged_pictures[] = {
    {"flipped_bits_320x240", [] { return flipped_bits(3, 12); }},
    {"more_flipped_bits_320x240", [] { return flipped_bits(12, 3); }},
    // Noise saved with the coarsest 8-bit table: small coefficients, large products.
    {"table_of_255s_8x8", [] { return crafted(1, 1, filled(255), 3, 300, 1); }},
    {"table_of_255s_96x64", [] { return crafted(12, 8, filled(255), 3, 200, 4); }},
    {"largest_values_64x64", [] { return crafted(8, 8, filled(32767), 32767, 500, 5); }},
};
const char *const damaged_ratios[] = {"0.5", "1", "1.7"};

// Recorded on amd64; a key is the picture's name, alone for the input itself.
const std::map<std::string, std::string> digests = {
    {"colour_640x480", "65f5717042751539804cedae3ec914a3e00f9d56f26b42d573128bac4d10e603"},
    {"smooth_513x385", "7213284e4423e795e4239492dca7db4ff9a6b82d8e8378266168be189d8dc5f9"},
    {"gray_601x449", "3377de9cd94c26f755df2d3718ba7d9f59910e35923f9bdd4436a0d25466db61"},
    {"cmyk_479x359", "4fae241197b85545bb2165f818411cfc97b9d593ec9a31796867aae737ed13d2"},
    {"progressive_450x301", "c48257fda339db52d3df1b01b7155b4b4357cf865eaf5c5ff9a04746102c7f76"},
    {"tiny_31x17", "04db3959b528d2ed01326ca67e6c0384f3a07a689188965edc4c6e7b600a17f6"},
    {"colour_640x480 at 0.25", "c41c8f1b1387672bd5adc18d54085db8c50d9909eae3f5be945eefbf00ef7584"},
    {"colour_640x480 at 0.5", "9d999ca45f40a70676b20173c528d426244308c2f249d55ca7e1585838bf88d7"},
    {"colour_640x480 at 0.7", "b4efea3b7b6c5537cadfbe8962a26531c671c2d9fa1befadda6e83ca63e03ac8"},
    {"colour_640x480 at 0.9", "f02dbd0d4374af4e3d66c0b6414c7869605a309fe9fd7a3ff27b04f9b3b5e39c"},
    {"colour_640x480 at 1.5", "19ad2212a6678c4cbd7fa2030a0eb42a77f3f03fd262eb53025a811bd5ca3fbb"},
    {"colour_640x480 at 1.7", "caea8a80c17390a67dd9fefd96cb323d2f58f3bb8bd05b9cb36027cecd33ca87"},
    {"colour_640x480 at 2", "e417189e9ca77cdb9f4c957c01b428f96986892c425694183484ec342b2c3846"},
    {"colour_640x480 at 3.3", "8ebabace62713994466145cbed7f0b1a5d72e68facba734c070051d6f6203ed4"},
    {"smooth_513x385 at 0.25", "eb24a08d32f66e50ebeb58d1648e49522421be68f03171cefe11e06f0bc9f579"},
    {"smooth_513x385 at 0.5", "8529ab966a32ce13ef67220a8192745eb1c90c9ba8e9ad49a753eb68ef8a3cce"},
    {"smooth_513x385 at 0.7", "3c16992f0a6e2edc718bce69e817b8ea7f84406a9c090b03b585a8b702c7dcf8"},
    {"smooth_513x385 at 0.9", "a277e6c043a6a5884acc24d8ad3ba509e2b2e2bd356c737af22db27b40e8eec4"},
    {"smooth_513x385 at 1.5", "85f398697a254cf26bfd1d7e53d1cada70e79dbfa1c0262a8df9d89e446c42ed"},
    {"smooth_513x385 at 1.7", "f3ebade9327f45930b100f633fb6f5dcd01103dc62421895b8d4ffeca746b57a"},
    {"smooth_513x385 at 2", "9be19609c2801aeadc76ef28f91fdf66680f75296b859a9ea706a342dd9b593b"},
    {"smooth_513x385 at 3.3", "965abe9c218ae02fa2e9675429aaf0fd12eb42746b6476bb9483322d9a361999"},
    {"gray_601x449 at 0.25", "785e51a7e85d42fb8abc2daa988adab8b1e09cf51874f61fb4ec3ed72b0fa79f"},
    {"gray_601x449 at 0.5", "b396d343d6637605f7718ffbd2cde27d3a0418bc09ed9d288a0bc2806787ad18"},
    {"gray_601x449 at 0.7", "fbc04000fa0f882da9e1e995db1a88865eef53ba6a99c134d79c86d30765f875"},
    {"gray_601x449 at 0.9", "491ef480744b1cfab57edc31044e5c69db5f2ef2ea3be054d11791c05284fe52"},
    {"gray_601x449 at 1.5", "1866147fcb379ba72a062fb82169a5a9f82b99b4ee51248fdd53ba1cf04db7e4"},
    {"gray_601x449 at 1.7", "9063576f63f28fca78eda017162418033a5e881736159d6ef24fe0b567ceb9a8"},
    {"gray_601x449 at 2", "9d20afc813c73ed744ae8dce369b0e4111ac00e916c4d30cca7183c940461f76"},
    {"gray_601x449 at 3.3", "fe4e0d75faae3d936d5eeca0b737b72a5b6d7fe54e08f451bd5ff8fcf764af16"},
    {"cmyk_479x359 at 0.25", "d0f6961dac50ba9a1f03ae113447c8caa0d0deaee7a27dec0f0df9fc85fe1974"},
    {"cmyk_479x359 at 0.5", "9a9a75d06a5ad59256f3ac4e07a5cf34be2c07302c5c24d6727d79cb1a031ef1"},
    {"cmyk_479x359 at 0.7", "0c94460411256d733958aa1d0298c1bf731893379cd055e49b3c1822e279c68a"},
    {"cmyk_479x359 at 0.9", "9331f15e0733f2afc8d57a32acc8853d2bf563216dd6d66e9260f863a26b274c"},
    {"cmyk_479x359 at 1.5", "b36bcf6e562e1473862e5350daedcfd751b2fda946f262677b74e086b97410a9"},
    {"cmyk_479x359 at 1.7", "7bb62b4b1572fd640c33741fb3048c60684752e25479b3aaeb489cebfd565b44"},
    {"cmyk_479x359 at 2", "7de75d6b2f47e5ae4dde1e86e749beee800cd2c4ae79776483ebf8eb6dcee306"},
    {"cmyk_479x359 at 3.3", "00929e38d5f04acec09946bc652de41c1a0e9485ec503f5ffa13288e1c040848"},
    {"progressive_450x301 at 0.25", "f35d577206c1db4dd1acf30ab9c3493326944eb0a07972d3478f18f3ccdebc85"},
    {"progressive_450x301 at 0.5", "c69d9042c6398b81a721b77b5cc7afe3f7becb5100e49c156eab96ba850171d0"},
    {"progressive_450x301 at 0.7", "dd46a1205e6b327f4760c11fee2a7c5c242aafa69f2ae573d3f76c270a8a2bec"},
    {"progressive_450x301 at 0.9", "77c575bb552efa32317df94c6ddf6b8ec5b62f1d0d8a124dacf48bc96a50f16f"},
    {"progressive_450x301 at 1.5", "3a6631cc5a6895243c3c9f92abe412a86026e3a24144a871ec6a43b5c48a4606"},
    {"progressive_450x301 at 1.7", "9dedf4e5c3a119bdd1a36a19920ec6f68e51c97c81fb5a6933627585000c5a22"},
    {"progressive_450x301 at 2", "cc5bd2c76c95289041e642ffeb86c3af49cbcb3a7f7cd4c640cc95e8f75786fe"},
    {"progressive_450x301 at 3.3", "eb506b488ad437125c2256cbea3838a474f0431754e9d63e31aa821b41777254"},
    {"tiny_31x17 at 0.25", "3b6388164330d0885420e7aa40a65594c9eff38bb3d548f33d5713a2a5007ba1"},
    {"tiny_31x17 at 0.5", "bbc9f7f5b7d3cd9d9d706ab412e25c2cde3da86777731797af84032b4a09d379"},
    {"tiny_31x17 at 0.7", "96c9fe53f8896203abbfede52f4144551f8fcbd9505fb21157dbac45f7122fd7"},
    {"tiny_31x17 at 0.9", "26014ba4dd59eb97ca184f526670eb261c5de248cff4ac00281fed1d224ef51d"},
    {"tiny_31x17 at 1.5", "d69680b009a6a7e4b44a2e39345ff12feb2dc4e8d07e8d3dfe7702b26da179bb"},
    {"tiny_31x17 at 1.7", "175cb97f9d88cf07944ec4306e8ffd6be555705bef37989d7b5c3ee924513fa3"},
    {"tiny_31x17 at 2", "24f3e7ba42228ddcb2520662d076c28047669a2f3776b15db8520b2b4c341f33"},
    {"tiny_31x17 at 3.3", "f00774dacb60b4145add0a6cabf7cc0661a04c1b5004d28407fd6a3e275f9642"},    // The damaged and crafted pictures.
    {"flipped_bits_320x240", "10214f044040c199db97dd8ff033eab80c7c6f54f828c221836bc637bf295870"},
    {"more_flipped_bits_320x240", "3507c237cffc2993baffd65c0ad31fe7b6e39f3c4173483c57803d7fd12d3198"},
    {"table_of_255s_8x8", "806912ae00f409315b532134881608ed2f5d0224b6098f902ea0d7e661d46f17"},
    {"table_of_255s_96x64", "8bfd3754ee8dc56bdb5c9706a2e8aaa475ad4deeffa9fe1719f712984f124989"},
    {"largest_values_64x64", "f6a6e728081cb6dc9da3d0d44fdd2c1130e86f0486161a187120d25073d4db2e"},
    {"flipped_bits_320x240 at 0.5", "eb37dab78c8b96ed7ae1513a08b20e995e92cb183555c5b69f70dcce356f61df"},
    {"flipped_bits_320x240 at 1", "028e9a1eaa267cfc7241524c6d4bcfe7604fca8612403839cbc3e479352d72e9"},
    {"flipped_bits_320x240 at 1.7", "ea916f5ab8e65bc2b90ea850a012e0dfb82b72dfce780604e06c8d4fda11b503"},
    {"more_flipped_bits_320x240 at 0.5", "787ad64c10b2842a0f7c23db0205013f5932d4166badd09c3481883d4be783fe"},
    {"more_flipped_bits_320x240 at 1", "ec9a57463ddcbb6763e56b4cc12c3202be571dc0e69da230e198cd170f262ffd"},
    {"more_flipped_bits_320x240 at 1.7", "43232d8dcf9cfb34d78519e9c7501f29fc3d428a9798a0e7262109ae3c27f378"},
    {"table_of_255s_8x8 at 0.5", "83982cdc5123f09f9700b18e1c2c47653f7eef3410eeff0b607bb24e1ce39c0f"},
    {"table_of_255s_8x8 at 1", "5c647fdb639437bfd454cb6bd20d7d99e84d94318aadb72bbd2a21866cb224f1"},
    {"table_of_255s_8x8 at 1.7", "e70539be89fde1321adac571cfb459f427b1687837a649e73692e640f1c1e1cf"},
    {"table_of_255s_96x64 at 0.5", "98a329b10006cf2d594c693aa4de4811a285409283d3469c0573c28c8aefcf4e"},
    {"table_of_255s_96x64 at 1", "76a71ec2e96c94bcc38c11039f94f33b264db673a79867ee39fb0e0c66e3782b"},
    {"table_of_255s_96x64 at 1.7", "b39af7c9e0e4462e69a606c78e8e7eac26c9c79db6e1461ed62414fd2c9675d5"},
    {"largest_values_64x64 at 0.5", "db6c586f07580a75171ff0bb156205ff28d1c5c43c50f31141e0a0e876a144ac"},
    {"largest_values_64x64 at 1", "c614258798bf7b97b0ee0c54a113a9d6e243b6f02d616d497a0165b7ce196cc1"},
    {"largest_values_64x64 at 1.7", "aa978003ace809e0c2e0fc0044e9f4bb487abd8cb2a6c01eaf7edf9eb16c4f73"},
};

bool recording() { return std::getenv("PICRATIO_GOLDEN_RECORD") != nullptr; }

// Checks a digest against the table, or prints its row when recording.
void check(const std::string &key, const std::string &digest)
{
    if (recording()) {
        std::cout << "    {\"" << key << "\", \"" << digest << "\"},\n";
        return;
    }
    const auto found = digests.find(key);
    ASSERT_NE(found, digests.end()) << "no digest recorded for " << key << " (" << digest << ")";
    EXPECT_EQ(digest, found->second) << key << " differs from amd64's";
}

TEST(Sha256, MatchesTheStandardsExamples)
{
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: the length no longer fits in the first padding block.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

class GoldenInputs : public testing::TestWithParam<Picture> {};

TEST_P(GoldenInputs, DrawnTheSameEverywhere)
{
    check(GetParam().name, sha256_hex(GetParam().draw()));
}

std::string picture_name(const testing::TestParamInfo<Picture> &row) { return row.param.name; }

INSTANTIATE_TEST_SUITE_P(Pictures, GoldenInputs, testing::ValuesIn(pictures), picture_name);
#if PICRATIO_DAMAGED_GOLDEN
INSTANTIATE_TEST_SUITE_P(Damaged, GoldenInputs, testing::ValuesIn(damaged_pictures), picture_name);
#endif

class GoldenOutputs : public testing::TestWithParam<std::tuple<Picture, const char *>> {};

TEST_P(GoldenOutputs, SameBytesAsOnAmd64)
{
    const auto &[picture, ratio] = GetParam();
    TemporaryFolder folder;
    write_file(folder / "in.jpg", picture.draw());
    const RunResult run = run_built_program(picratio_program, {"in.jpg", "out.jpg", ratio}, folder.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    check(std::string(picture.name) + " at " + ratio, sha256_hex(read_file(folder / "out.jpg")));
}

std::string output_name(const testing::TestParamInfo<std::tuple<Picture, const char *>> &row)
{
    std::string name = std::string(std::get<0>(row.param).name) + "_at_" + std::get<1>(row.param);
    for (char &c : name)
        if (c == '.')
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Pictures, GoldenOutputs, testing::Combine(testing::ValuesIn(pictures), testing::ValuesIn(ratios)),
                         output_name);
#if PICRATIO_DAMAGED_GOLDEN
INSTANTIATE_TEST_SUITE_P(Damaged, GoldenOutputs,
                         testing::Combine(testing::ValuesIn(damaged_pictures), testing::ValuesIn(damaged_ratios)), output_name);
#endif

}  // namespace
