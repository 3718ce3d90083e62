// The embedded logo and the generated lookup functions.
#include <gtest/gtest.h>

#include <juce_graphics/juce_graphics.h>

#include "BinaryData.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

// Lookup accepts only the generated identifier, not the original filename with its dot. Empty and
// null names find nothing. size starts at -1 to show that a miss writes 0 into it.
TEST(LogoResource, LookupByResourceNameOnly) {
    struct Case {
        const char* name;
        bool found;
    };
    const std::vector<Case> cases{
        {"Vellamund_1250_x_436_White_Text_png", true},
        {"Vellamund_1250_x_436_White_Text.png", false},
        {"", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
        int size = -1;
        const char* data = BinaryData::getNamedResource(c.name, size);
        if (c.found) {
            EXPECT_EQ(static_cast<const void*>(data),
                      static_cast<const void*>(BinaryData::Vellamund_1250_x_436_White_Text_png));
            EXPECT_EQ(size, BinaryData::Vellamund_1250_x_436_White_Text_pngSize);
        } else {
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(size, 0);
        }
    }
    // Mapping to the original filename goes one way: the filename itself is not accepted as a key.
    EXPECT_STREQ(BinaryData::getNamedResourceOriginalFilename("Vellamund_1250_x_436_White_Text_png"),
                 "Vellamund_1250_x_436_White_Text.png");
    EXPECT_EQ(BinaryData::getNamedResourceOriginalFilename("Vellamund_1250_x_436_White_Text.png"), nullptr);
}

TEST(LogoResource, EmbedsTheCommittedSixteenBitRgbaPng) {
    // The committed file must match the embedded bytes exactly, in both size and content.
    std::ifstream file(VLM_SOURCE_DIR "/plugin/resources/Vellamund_1250_x_436_White_Text.png", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(static_cast<int>(bytes.size()), BinaryData::Vellamund_1250_x_436_White_Text_pngSize);
    EXPECT_EQ(std::memcmp(bytes.data(), BinaryData::Vellamund_1250_x_436_White_Text_png, bytes.size()), 0);

    // IHDR: width, height, bit depth 16, colour type 6 (RGBA).
    const auto* png = reinterpret_cast<const unsigned char*>(BinaryData::Vellamund_1250_x_436_White_Text_png);
    // Reads a big-endian 32-bit value. After the 8-byte PNG signature and the 4-byte chunk length,
    // the chunk type sits at 12, width at 16, height at 20, bit depth at 24 and colour type at 25.
    const auto be32 = [png](int at) {
        return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    };
    EXPECT_EQ(std::memcmp(png + 12, "IHDR", 4), 0);
    EXPECT_EQ(be32(16), 1250);
    EXPECT_EQ(be32(20), 436);
    EXPECT_EQ(png[24], 16);
    EXPECT_EQ(png[25], 6);

    // Decoding through JUCE must yield the same 1250 by 436 size and keep the alpha channel.
    const juce::Image logo = juce::ImageCache::getFromMemory(BinaryData::Vellamund_1250_x_436_White_Text_png,
                                                             BinaryData::Vellamund_1250_x_436_White_Text_pngSize);
    ASSERT_TRUE(logo.isValid());
    EXPECT_EQ(logo.getWidth(), 1250);
    EXPECT_EQ(logo.getHeight(), 436);
    EXPECT_TRUE(logo.hasAlphaChannel());
}
