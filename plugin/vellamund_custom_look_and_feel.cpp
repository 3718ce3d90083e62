/*
 * Draws linear sliders for the editor on top of JUCE's V4 look. Bar-style sliders go straight to
 * the V4 drawing. Every other style gets a background track, a value track, a thumb circle for
 * single- and three-value styles, V4 pointers for two- and three-value styles, and a white tick
 * scale for vertical styles. The thumb's size comes from getSliderThumbRadius, so whatever
 * setThumbRadius stored becomes the circle's width and height here.
 */
#include "vellamund_custom_look_and_feel.h"

namespace {

// Only the vertical styles qualify, because drawTickScale spans the slider's height and not its
// width.
bool hasTickScale(juce::Slider::SliderStyle style) {
    return style == juce::Slider::LinearVertical || style == juce::Slider::TwoValueVertical ||
           style == juce::Slider::ThreeValueVertical;
}

// Three major ticks (top, middle, bottom) from x to x + 5 and five minor ticks
// in each half from x + 3 to x + 5, so the scale reads in sixths of a half.
void drawTickScale(juce::Graphics& g, float x, float y, float height, float trackWidth) {
    // Majors sit at y, y + height / 2 and y + height. For a height of 200 that is y, y + 100 and y
    // + 200, with minors every 100 / 6 (about 16.7 pixels) between them.
    const float majorStep = 0.5f * height;
    juce::Path majors;
    juce::Path minors;
    for (int major = 0; major < 3; ++major) {
        const float majorY = y + static_cast<float>(major) * majorStep;
        majors.startNewSubPath(x, majorY);
        majors.lineTo(x + 5.0f, majorY);
        // Stops after the bottom major, so no minor ticks fall below y + height.
        if (major == 2) break;
        for (int j = 1; j <= 5; ++j) {
            const float minorY = majorY + static_cast<float>(j) * majorStep / 6.0f;
            minors.startNewSubPath(x + 3.0f, minorY);
            minors.lineTo(x + 5.0f, minorY);
        }
    }
    g.setColour(juce::Colour(0xffffffff));
    // Tick thickness follows the track: a 6-pixel track gives 3-pixel majors and 1.5-pixel minors.
    g.strokePath(majors, {0.5f * trackWidth, juce::PathStrokeType::curved, juce::PathStrokeType::rounded});
    g.strokePath(minors, {0.25f * trackWidth, juce::PathStrokeType::curved, juce::PathStrokeType::rounded});
}

}  // namespace

// Returns the stored value, which is 0 until setThumbRadius runs; drawLinearSlider also uses this
// number as the thumb circle's width and height.
int CustomLookAndFeel::getSliderThumbRadius(juce::Slider&) { return thumbRadius; }

void CustomLookAndFeel::drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                         float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle style,
                                         juce::Slider& slider) {
    if (slider.isBar()) {
        juce::LookAndFeel_V4::drawLinearSlider(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos, style,
                                               slider);
        return;
    }
    const bool horizontal = slider.isHorizontal();
    const bool isTwoVal = style == juce::Slider::TwoValueVertical || style == juce::Slider::TwoValueHorizontal;
    const bool isThreeVal = style == juce::Slider::ThreeValueVertical || style == juce::Slider::ThreeValueHorizontal;
    const float fx = static_cast<float>(x);
    const float fy = static_cast<float>(y);
    const float fw = static_cast<float>(width);
    const float fh = static_cast<float>(height);

    // The width is capped at 6 pixels and is otherwise a quarter of the slider's cross size: a
    // vertical slider 20 wide gets 5, one 40 wide gets 6.
    const float trackWidth = juce::jmin(6.0f, horizontal ? fh * 0.25f : fw * 0.25f);
    // Tracks run from the minimum end (the bottom for vertical sliders, the left for horizontal
    // ones), so a single-value track fills up from there.
    const juce::Point<float> startPoint(horizontal ? fx : fx + fw * 0.5f, horizontal ? fy + fh * 0.5f : fh + fy);
    const juce::Point<float> endPoint(horizontal ? fw + fx : startPoint.x, horizontal ? startPoint.y : fy);
    const juce::PathStrokeType trackStroke(trackWidth, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path backgroundTrack;
    backgroundTrack.startNewSubPath(startPoint);
    backgroundTrack.lineTo(endPoint);
    g.setColour(slider.findColour(juce::Slider::backgroundColourId));
    g.strokePath(backgroundTrack, trackStroke);

    juce::Point<float> minPoint;
    juce::Point<float> maxPoint;
    juce::Point<float> thumbPoint;
    if (isTwoVal || isThreeVal) {
        // The V4 points for multi-value sliders, kept as they are.
        minPoint = {horizontal ? minSliderPos : fw * 0.5f, horizontal ? fh * 0.5f : minSliderPos};
        if (isThreeVal) thumbPoint = {horizontal ? sliderPos : fw * 0.5f, horizontal ? fh * 0.5f : sliderPos};
        maxPoint = {horizontal ? maxSliderPos : fw * 0.5f, horizontal ? fh * 0.5f : maxSliderPos};
    } else {
        minPoint = startPoint;
        // sliderPos is already a pixel position along the slider's axis, so only the cross
        // coordinate needs centring.
        maxPoint = {horizontal ? sliderPos : fx + fw * 0.5f, horizontal ? fy + fh * 0.5f : sliderPos};
    }

    juce::Path valueTrack;
    valueTrack.startNewSubPath(minPoint);
    // A three-value slider fills only from its minimum to the middle thumb; a two-value one fills
    // between its two ends.
    valueTrack.lineTo(isThreeVal ? thumbPoint : maxPoint);
    g.setColour(slider.findColour(juce::Slider::trackColourId));
    g.strokePath(valueTrack, trackStroke);

    if (hasTickScale(style)) drawTickScale(g, fx, fy, fh, trackWidth);

    // Two-value sliders show only their pointers, with no circle.
    if (!isTwoVal) {
        const float thumbSize = static_cast<float>(getSliderThumbRadius(slider));
        g.setColour(slider.findColour(juce::Slider::thumbColourId));
        g.fillEllipse(juce::Rectangle<float>(thumbSize, thumbSize).withCentre(isThreeVal ? thumbPoint : maxPoint));
    }

    if (isTwoVal || isThreeVal) {
        const float sr = juce::jmin(trackWidth, (horizontal ? fh : fw) * 0.4f);
        const juce::Colour pointerColour = slider.findColour(juce::Slider::thumbColourId);
        if (horizontal) {
            // Each pointer is drawn in a square trackWidth * 2 across; jmax and jmin keep its
            // cross position from starting before 0 or running past the far edge of the bounds.
            drawPointer(g, minSliderPos - sr, juce::jmax(0.0f, fy + fh * 0.5f - trackWidth * 2.0f), trackWidth * 2.0f,
                        pointerColour, 2);
            drawPointer(g, maxSliderPos - trackWidth, juce::jmin(fy + fh - trackWidth * 2.0f, fy + fh * 0.5f),
                        trackWidth * 2.0f, pointerColour, 4);
        } else {
            drawPointer(g, juce::jmax(0.0f, fx + fw * 0.5f - trackWidth * 2.0f), minSliderPos - trackWidth,
                        trackWidth * 2.0f, pointerColour, 1);
            drawPointer(g, juce::jmin(fx + fw - trackWidth * 2.0f, fx + fw * 0.5f), maxSliderPos - sr,
                        trackWidth * 2.0f, pointerColour, 3);
        }
    }
}
