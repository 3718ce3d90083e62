// The slider look and feel drawn into an image: tick rows, track and thumb
// where the editor's sliders expect them.
#include <gtest/gtest.h>

#include "vellamund_custom_look_and_feel.h"

#include <cmath>
#include <vector>

namespace {

const juce::Colour backgroundColour(0xff000000);
const juce::Colour thumbColour(0xff32cd32);

bool isWhite(juce::Colour c) { return c.getRed() > 200 && c.getGreen() > 200 && c.getBlue() > 200; }
bool isThumb(juce::Colour c) { return c.getGreen() > 150 && c.getRed() < 120 && c.getBlue() < 120; }

// Draws a slider with track rectangle (x, y, width, height) into a black
// image; thumbs are lime green, tracks blue and grey so none looks white.
juce::Image drawSlider(CustomLookAndFeel& lookAndFeel, juce::Slider::SliderStyle style, int x, int y, int width,
                       int height, float sliderPos, int imageWidth, int imageHeight) {
    juce::Slider slider;
    slider.setSliderStyle(style);
    slider.setColour(juce::Slider::thumbColourId, thumbColour);
    slider.setColour(juce::Slider::trackColourId, juce::Colour(0xff2040a0));
    slider.setColour(juce::Slider::backgroundColourId, juce::Colour(0xff404040));
    juce::Image image(juce::Image::ARGB, imageWidth, imageHeight, true);
    juce::Graphics g(image);
    g.fillAll(backgroundColour);
    lookAndFeel.drawLinearSlider(g, x, y, width, height, sliderPos, static_cast<float>(y + height),
                                 static_cast<float>(y), style, slider);
    return image;
}

// The brightness summed over the rows within 3 pixels of y in one column:
// for a white horizontal stroke on black, its width in pixels.
float strokeAcross(const juce::Image& image, int x, float y) {
    const int centre = static_cast<int>(std::floor(y));
    float sum = 0.0f;
    for (int row = centre - 3; row <= centre + 3; ++row) sum += image.getPixelAt(x, row).getBrightness();
    return sum;
}

}  // namespace

TEST(CustomLookAndFeel, VerticalSliderShowsTickRowsTrackAndThumb) {
    CustomLookAndFeel lookAndFeel;
    lookAndFeel.setThumbRadius(20);
    // The editor's vertical sliders: 33 wide, track from 20 to 180.
    const float sliderPos = 60.0f;
    const juce::Image image = drawSlider(lookAndFeel, juce::Slider::LinearVertical, 0, 20, 33, 160, sliderPos, 40, 200);

    struct TickRow {
        float y;
        bool major;
    };
    std::vector<TickRow> rows{{20.0f, true}, {100.0f, true}, {180.0f, true}};
    for (int k = 1; k <= 11; ++k) {
        if (k != 6) rows.push_back({20.0f + static_cast<float>(k) * 160.0f / 12.0f, false});
    }
    // Summed brightness across a tick is its stroke width: majors 3 (half
    // the track width of 6) from x = 0, minors 1.5 from x = 3.
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "tick at y " << row.y);
        EXPECT_NEAR(strokeAcross(image, 4, row.y), row.major ? 3.0f : 1.5f, 0.25f);
        EXPECT_NEAR(strokeAcross(image, 1, row.y), row.major ? 3.0f : 0.0f, 0.25f);
        // Nothing beyond the scale's right end (x + 5 plus the round cap),
        // away from the thumb.
        if (std::abs(row.y - sliderPos) > 12.0f) {
            EXPECT_NEAR(strokeAcross(image, 8, row.y), 0.0f, 0.01f);
        }
    }
    // Between two ticks the scale is empty.
    EXPECT_NEAR(strokeAcross(image, 4, 20.0f + 160.0f / 24.0f), 0.0f, 0.3f);

    // Track centred at x = 16.5, 6 wide: the background track above the
    // thumb, the value track below it.
    EXPECT_EQ(image.getPixelAt(16, 30), juce::Colour(0xff404040));
    EXPECT_EQ(image.getPixelAt(16, 150), juce::Colour(0xff2040a0));
    EXPECT_EQ(image.getPixelAt(21, 150), backgroundColour);
    // A 20-pixel thumb centred on (16.5, sliderPos).
    EXPECT_TRUE(isThumb(image.getPixelAt(16, 60)));
    EXPECT_TRUE(isThumb(image.getPixelAt(8, 60)));
    EXPECT_TRUE(isThumb(image.getPixelAt(16, 51)));
    EXPECT_FALSE(isThumb(image.getPixelAt(16, 48)));
    EXPECT_FALSE(isThumb(image.getPixelAt(29, 60)));
}

TEST(CustomLookAndFeel, HorizontalSliderHasNoTicks) {
    CustomLookAndFeel lookAndFeel;
    lookAndFeel.setThumbRadius(20);
    // The half span slider: 210 x 40, track inset by the thumb radius.
    const juce::Image image = drawSlider(lookAndFeel, juce::Slider::LinearHorizontal, 20, 0, 170, 40, 60.0f, 210, 40);
    int white = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 210; ++x) white += isWhite(image.getPixelAt(x, y)) ? 1 : 0;
    EXPECT_EQ(white, 0);
    // Track width min(6, 0.25 * 40) = 6 around y = 20.
    EXPECT_EQ(image.getPixelAt(150, 18), juce::Colour(0xff404040));
    EXPECT_EQ(image.getPixelAt(150, 21), juce::Colour(0xff404040));
    EXPECT_EQ(image.getPixelAt(150, 24), backgroundColour);
    EXPECT_TRUE(isThumb(image.getPixelAt(60, 20)));
}

TEST(CustomLookAndFeel, TickStrokesFollowTheTrackWidth) {
    // Width 12 gives trackWidth 3: majors 1.5 wide, minors 0.75.
    CustomLookAndFeel lookAndFeel;
    lookAndFeel.setThumbRadius(0);
    const juce::Image wide = drawSlider(lookAndFeel, juce::Slider::LinearVertical, 0, 20, 33, 160, 180.0f, 40, 200);
    const juce::Image narrow = drawSlider(lookAndFeel, juce::Slider::LinearVertical, 0, 20, 12, 160, 180.0f, 40, 200);
    // Column x = 1 meets only the major ticks, column 3 both kinds (and not
    // the narrow slider's track, which starts at 4.5).
    EXPECT_NEAR(strokeAcross(wide, 1, 100.0f), 3.0f, 0.25f);
    EXPECT_NEAR(strokeAcross(narrow, 1, 100.0f), 1.5f, 0.25f);
    EXPECT_NEAR(strokeAcross(wide, 3, 20.0f + 160.0f / 12.0f), 1.5f, 0.25f);
    EXPECT_NEAR(strokeAcross(narrow, 3, 20.0f + 160.0f / 12.0f), 0.75f, 0.25f);
}

TEST(CustomLookAndFeel, ThumbRadiusIsTheConfiguredValue) {
    CustomLookAndFeel lookAndFeel;
    juce::Slider slider;
    EXPECT_EQ(lookAndFeel.getSliderThumbRadius(slider), 0);
    lookAndFeel.setThumbRadius(20);
    EXPECT_EQ(lookAndFeel.getSliderThumbRadius(slider), 20);
}
