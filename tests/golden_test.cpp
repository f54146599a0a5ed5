// The command's output is the same, byte for byte, on every processor: each row scales a
// picture drawn here at one ratio and compares the SHA-256 of what the command wrote with
// the digest recorded on amd64. The ratios are those at which libgd's float resampling
// rounds differently when the compiler fuses a multiply and an add (arm64) or keeps float
// intermediates in the x87's 80 bits (i386), plus exact ones (0.25, 0.5, 2). The inputs'
// own digests are checked too, so that a failure says whether the drawing and encoding or
// the scaling differs.
//
// After an update of libgd or libjpeg-turbo that changes their output, re-record the table
// on amd64, with the same build as the suite:
//
//   PICRATIO_GOLDEN_RECORD=1 build/tests/golden_tests --gtest_brief=1 | grep '^    {'
//
// prints every row as below, to paste over `digests`; then check that the suite passes on
// the other processors (.ci/run).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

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

const Picture pictures[] = {
    {"colour_257x171", [] { return encode_jpeg(grainy(257, 171).get(), 90); }},
    {"smooth_333x217", [] { return encode_jpeg(photo(333, 217).get(), -1); }},
    {"gray_201x149", [] { return encode_libjpeg(grainy(201, 149).get(), JpegColours::grayscale, false); }},
    {"cmyk_163x111", [] { return encode_libjpeg(grainy(163, 111).get(), JpegColours::cmyk, false); }},
    {"progressive_31x17", [] { return encode_libjpeg(grainy(31, 17).get(), JpegColours::rgb, true); }},
};
const char *const ratios[] = {"0.25", "0.5", "0.7", "0.9", "1.5", "1.7", "2", "3.3"};

// Recorded on amd64; a key is the picture's name, alone for the input itself.
const std::map<std::string, std::string> digests = {
    {"colour_257x171", "15e63e11fa4e62c9605e1cf31e6e835929feb72641cb015b72111efe66dbf5bc"},
    {"smooth_333x217", "46f64661c9021626dd14c2844ad29e352f93dfbb33fa853fd223589aa1fac374"},
    {"gray_201x149", "515476434539fb352bf0ca83725c3ebc78d46f287fd9bedcc7a7549141541513"},
    {"cmyk_163x111", "050d552c189fa60123fcf1221a4d82d2ca1683f4ed0799c8d8c188bfee620949"},
    {"progressive_31x17", "64c44ce1ccb9b1871b4f5c86f85f49bc2981b6d4c48503465411d9f5ff7d2568"},
    {"colour_257x171 at 0.25", "80498d2e32449800308a00d05a403408d473ec88b01d8f3927f92d9983429812"},
    {"colour_257x171 at 0.5", "ebc964db36f8c423c9d974386c2ef47fa8612150e3d7a70b1d1c3e83b648daa1"},
    {"colour_257x171 at 0.7", "c82f07defcd7e9f0d8c26e231f53b3d4b64393a734dc5b539251578a0da7c8c5"},
    {"colour_257x171 at 0.9", "c2d3cb3b53952f11b0749e0d8e0ebab6de43588d463eb8c6d5287709c9b06d1c"},
    {"colour_257x171 at 1.5", "ef6136d1fd938a298775d2a863ae6c0deb0b5542a03098744bce6453ed1d6281"},
    {"colour_257x171 at 1.7", "fb9b48887b68cd18d9f0062a338ab25c4fd315bc0aa3ef7ae306e83639f262e7"},
    {"colour_257x171 at 2", "1a8c9b0e3a17be09fd805e1301224f0d1b18f53b38383abc97191340e3555b67"},
    {"colour_257x171 at 3.3", "9b3f402dc5ff6d814532c71819ddc69803f416b55495463b62294ef1bbb442f9"},
    {"smooth_333x217 at 0.25", "6630608bd2aecd49b0a6cb375718ec6440b5685c26241fea3d95f77d17f220cd"},
    {"smooth_333x217 at 0.5", "b940f76191745403f381d5fcb75289210cfd88d8a4fe57c42f446f01263e1a0f"},
    {"smooth_333x217 at 0.7", "c1adbaf16edc3c222f2eb9a8b7d81bdc73b00858ef4afc1a54fdd15f08af7a89"},
    {"smooth_333x217 at 0.9", "f189e9e7f4ee05a3e2650f5453139729fda1b910453c0924adaafda83de8cc6e"},
    {"smooth_333x217 at 1.5", "e6d08b1fb4a1ba66ff57e89f294e6555984495f14ca1ff8868b36d9edf455ffc"},
    {"smooth_333x217 at 1.7", "84ee25437ec3393da24b8e15e81cf0873c553d9fce45894275297eb08fb799ec"},
    {"smooth_333x217 at 2", "f63b5b3aa877948524d048cae9f467a0bf0dfa7ed58b67410f4dcfea1e332f29"},
    {"smooth_333x217 at 3.3", "30279ec8e9768609485ed5c7cb3e8b680dca0a934c647ae577801f5eeb90e8de"},
    {"gray_201x149 at 0.25", "5cb4ce5938b2cf5f931191e0e49e75c9b0fba65848db8bc4c13678325be5e741"},
    {"gray_201x149 at 0.5", "db79b2bbc6ae750876344d2f163bbd3689b9b08244eaad87e7f23d7e46841f90"},
    {"gray_201x149 at 0.7", "20fd525d9b069ba9340cb6cac9268fa82fb5270fd6e572f6561ff6f38a3a2d42"},
    {"gray_201x149 at 0.9", "c96589747c7a716596660c38d877eeec16d0f836eb3876271bf8d7097c9714fc"},
    {"gray_201x149 at 1.5", "8184f08465cf6a845cf55b1b8812b292319aabccc44284bc1159a18191f00d93"},
    {"gray_201x149 at 1.7", "04fd0aa173b064d67b7f667d9eed76d6379fa6433cc6d86fa64fb1d171f7685d"},
    {"gray_201x149 at 2", "d4759cb37ed6a4b92f7a159af4cd2a81d724a444e6e61582e3bedeaf0bb7a2e5"},
    {"gray_201x149 at 3.3", "ef63374dbf8736c1c6aa491c8daaa96299a8de38da67d21395453cbd6d41c58b"},
    {"cmyk_163x111 at 0.25", "ce30b290c27361218560fab9e92bd96013dd177a3258bf2163407ddf1a7b4d05"},
    {"cmyk_163x111 at 0.5", "da1a145059d518558347ca310d694f659552a96530580f3c1751620d16c44bf5"},
    {"cmyk_163x111 at 0.7", "9dcffeccce3a7d985a21ab4a5ffcaf4e7d9047344ec1039a9fbe2378a0f164c4"},
    {"cmyk_163x111 at 0.9", "d0c582f4116d37bc70b0da334c45d4a3f8f79839ba233a4c8bbbe7ce017bf5d2"},
    {"cmyk_163x111 at 1.5", "05d9c100da75300e1c584e134e5cce0124e6c75f9fc06794e55ceea0a26340b2"},
    {"cmyk_163x111 at 1.7", "25ce62fcd99b96bfbe9c138c07944275c5a20a715e0d6904a65b8090e4f217f0"},
    {"cmyk_163x111 at 2", "6d9b13dab8141fc2af7f163bc154acc8570cd0055ce8015de1165d879ab445ed"},
    {"cmyk_163x111 at 3.3", "593b68ad2227a80b404d83baeb496d48566c5026c059e22d5bf03b591bdefb85"},
    {"progressive_31x17 at 0.25", "d641bd2015cc761f1bacb9a2ddbd5602d819c0cd3716e2cbad9465467b4f0e85"},
    {"progressive_31x17 at 0.5", "7627b8eced8d5f7c57d767912c9c61f8b3e251ec08530af6620f0bc651c17cd6"},
    {"progressive_31x17 at 0.7", "d06ba033c259f3d408bc59d98823c6ade0fd104c1a9ce3d4f23521a9f346adae"},
    {"progressive_31x17 at 0.9", "be3e04fe306d7981a96d5a584d10eaeac9ec6e4e7e188b2790913ba52595cde9"},
    {"progressive_31x17 at 1.5", "6ba74c1d2ab5c88b82bf76316dfed0153f8b38c7364ffa79dacefa63b963c0b6"},
    {"progressive_31x17 at 1.7", "a0aceb9df6d0a9171085af09f5a526aca6ef3a30003db74bf1c27f67d7b4be21"},
    {"progressive_31x17 at 2", "09bb79ea1d6a317df928c2b1427ec225782319efe048cb525546dcad85a96c95"},
    {"progressive_31x17 at 3.3", "d2cb6e63793ad203f0f7e1b0336d54741efad144603a9b5063386b08a4c5bf44"},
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

INSTANTIATE_TEST_SUITE_P(Pictures, GoldenInputs, testing::ValuesIn(pictures),
                         [](const testing::TestParamInfo<Picture> &row) { return std::string(row.param.name); });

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

INSTANTIATE_TEST_SUITE_P(Pictures, GoldenOutputs, testing::Combine(testing::ValuesIn(pictures), testing::ValuesIn(ratios)),
                         [](const testing::TestParamInfo<std::tuple<Picture, const char *>> &row) {
                             std::string name = std::string(std::get<0>(row.param).name) + "_at_" + std::get<1>(row.param);
                             for (char &c : name)
                                 if (c == '.')
                                     c = '_';
                             return name;
                         });

}  // namespace
