// The editor's look and feel: JUCE's V4 look with a white tick scale along
// the left edge of vertical sliders and a fixed thumb size.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class CustomLookAndFeel : public juce::LookAndFeel_V4 {
public:
    CustomLookAndFeel() = default;

    void drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos, float minSliderPos,
                          float maxSliderPos, juce::Slider::SliderStyle style, juce::Slider& slider) override;

    // Also the inset of a linear slider's track from both ends.
    int getSliderThumbRadius(juce::Slider& slider) override;

    void setThumbRadius(int radius) { thumbRadius = radius; }

private:
    int thumbRadius = 0;
};
