// The editor built for a processor: layout, texts, tooltips and the values
// the controls start from. Runs without a display: nothing is put on screen.
#include <gtest/gtest.h>

#include "plugin_test_controls.h"
#include "vellamund_plugin_editor.h"
#include "vellamund_plugin_processor.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// One row of the layout table: the name shown by SCOPED_TRACE when the row fails, a function that
// picks the component out of whichever editor it is given, and the bounds that component must
// have.
struct ComponentRect {
    const char* name;
    std::function<juce::Component&(Vellamund_Demo_PluginAudioProcessorEditor&)> find;
    juce::Rectangle<int> bounds;
};

using Editor = Vellamund_Demo_PluginAudioProcessorEditor;

// Each helper takes an index and returns a finder bound to it, so panel(4) gives a function
// returning e.getPanel(4). The three top panels tile the same width as panel 4: 2+99=101, a
// 4-pixel gap to 105, 105+99=204, a gap to 208, and 208+100=308, which equals panel 4's 2+306.
std::vector<ComponentRect> layoutTable() {
    const auto panel = [](int i) { return [i](Editor& e) -> juce::Component& { return e.getPanel(i); }; };
    const auto toggle = [](int i) { return [i](Editor& e) -> juce::Component& { return e.getToggle(i); }; };
    const auto slider = [](int i) { return [i](Editor& e) -> juce::Component& { return e.getSlider(i); }; };
    const auto label = [](int i) { return [i](Editor& e) -> juce::Component& { return e.getLabel(i); }; };
    return {
        {"panel 1", panel(1), {2, 32, 99, 46}},
        {"panel 2", panel(2), {105, 32, 99, 46}},
        {"panel 3", panel(3), {208, 32, 100, 46}},
        {"panel 4", panel(4), {2, 82, 306, 276}},
        {"panel 5", panel(5), {2, 362, 306, 66}},
        {"panel 6", panel(6), {312, 32, 86, 396}},
        {"switch 1", toggle(1), {15, 45, 73, 20}},
        {"switch 2", toggle(2), {118, 45, 73, 20}},
        {"switch 3", toggle(3), {221, 45, 74, 20}},
        {"switch 4", toggle(4), {15, 95, 125, 20}},
        {"switch 6", toggle(6), {170, 95, 125, 20}},
        {"switch 5", toggle(5), {15, 375, 70, 40}},
        {"switch 7", toggle(7), {315, 35, 80, 40}},
        {"slider 1", slider(1), {35, 130, 33, 200}},
        {"slider 2", slider(2), {138, 130, 33, 200}},
        {"slider 3", slider(3), {241, 130, 34, 200}},
        {"slider 4", slider(4), {100, 360, 210, 40}},
        {"slider 5", slider(5), {340, 80, 30, 310}},
        {"label 1", label(1), {0, 330, 103, 30}},
        {"label 2", label(2), {103, 330, 103, 30}},
        {"label 3", label(3), {206, 330, 104, 30}},
        {"label 4", label(4), {100, 400, 210, 20}},
        {"label 5", label(5), {310, 390, 90, 40}},
        {"status label", [](Editor& e) -> juce::Component& { return e.getStatusLabel(); }, {0, 430, 400, 20}},
    };
}

// Each test gets a fresh processor with no prepareToPlay call, so the editor is built from the
// processor's state before any engine setup.
class EditorTest : public ::testing::Test {
protected:
    Vellamund_Demo_PluginAudioProcessor processor;
    // Declared after the processor so the editor is built after it and destroyed before it. The
    // cast relies on createEditor returning this editor type.
    std::unique_ptr<Editor> editor{static_cast<Editor*>(processor.createEditor())};
};

}  // namespace

// The editor has a fixed 400 by 450 size, and every table row must sit at exactly its rectangle
// and be visible.
TEST_F(EditorTest, LayoutMatchesTheRectangleTable) {
    EXPECT_EQ(editor->getWidth(), 400);
    EXPECT_EQ(editor->getHeight(), 450);
    EXPECT_FALSE(editor->isResizable());
    for (const auto& row : layoutTable()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.find(*editor).getBounds(), row.bounds);
        EXPECT_TRUE(row.find(*editor).isVisible());
    }
}

// 24 children in all. Each checked index is the first of its group: 6 panels put switch 1 at 6,
// 6+7=13 puts slider 1 there, 13+5=18 is label 1, and 18+5=23 is the status label.
TEST_F(EditorTest, ChildrenAreStackedPanelsFirst) {
    // Panels, switches, sliders, labels, status label: later groups draw on top.
    ASSERT_EQ(editor->getNumChildComponents(), 6 + 7 + 5 + 5 + 1);
    EXPECT_EQ(editor->getChildComponent(0), &editor->getPanel(1));
    EXPECT_EQ(editor->getChildComponent(6), &editor->getToggle(1));
    EXPECT_EQ(editor->getChildComponent(13), &editor->getSlider(1));
    EXPECT_EQ(editor->getChildComponent(18), &editor->getLabel(1));
    EXPECT_EQ(editor->getChildComponent(23), &editor->getStatusLabel());
}

TEST_F(EditorTest, SwitchTextsAndTooltips) {
    const std::vector<std::pair<const char*, const char*>> expected{
        {"ANC", "Enable AI Noise Cancellation"},
        {"AGC", "Enable Automatic Gain Control"},
        {"AEQ", "Enable Automatic Equalization"},
        {"Spatial", "Enable 3D Spatial Audio"},
        {"CTX", "Enable Cross-Talk Cancellation"},
        {"Attenuation", "Attenuate spatial as it gets further from (0, 0, 0)"},
        {"Bypass", "Bypass All Effects"},
    };
    for (int i = 1; i <= 7; ++i) {
        SCOPED_TRACE(i);
        // Switches are numbered from 1, so the expected row is i-1; every switch also starts off.
        EXPECT_EQ(editor->getToggle(i).getButtonText(), expected[static_cast<std::size_t>(i - 1)].first);
        EXPECT_EQ(editor->getToggle(i).getTooltip(), expected[static_cast<std::size_t>(i - 1)].second);
        EXPECT_FALSE(editor->getToggle(i).getToggleState());
    }
}

TEST_F(EditorTest, LabelsDescribeTheEngineAxes) {
    // The engine's y axis is vertical and z runs front to back.
    const std::vector<std::pair<const char*, const char*>> expected{
        {"X pos", "Left/Right with respect to the listener"},
        {"Y pos", "Up/Down with respect to the listener"},
        {"Z pos", "Forward/Backward with respect to the listener"},
        {"Half Span Angle", "1/2 the angle between your head and your speakers"},
        {"Master Gain", "Master Gain"},
    };
    // Labels and sliders share indices 1 to 5. The label carries the text and tooltip, and the
    // matching slider has no tooltip of its own.
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(editor->getLabel(i).getText(), expected[static_cast<std::size_t>(i - 1)].first);
        EXPECT_EQ(editor->getLabel(i).getTooltip(), expected[static_cast<std::size_t>(i - 1)].second);
        EXPECT_EQ(editor->getLabel(i).getJustificationType(), juce::Justification(juce::Justification::centred));
        EXPECT_TRUE(editor->getSlider(i).getTooltip().isEmpty());
    }
    // The status label starts with the no-error text, left-aligned rather than centred like the
    // others.
    EXPECT_EQ(editor->getStatusLabel().getText(), "No Error.");
    EXPECT_EQ(editor->getStatusLabel().getJustificationType(), juce::Justification(juce::Justification::centredLeft));
}

TEST_F(EditorTest, SlidersStartFromTheStoredValuesByName) {
    // Defaults: position (0, 0, 0), half span 1, master gain 100.
    struct Expected {
        int index;
        juce::Slider::SliderStyle style;
        double minimum;
        double maximum;
        double value;
    };
    // These are the processor's defaults with no engine prepared. Slider 4 starts at its minimum
    // of 1, and slider 5 at its maximum of 100.
    const std::vector<Expected> table{
        {1, juce::Slider::LinearVertical, -75, 75, 0},  {2, juce::Slider::LinearVertical, -75, 75, 0},
        {3, juce::Slider::LinearVertical, -75, 75, 0},  {4, juce::Slider::LinearHorizontal, 1, 45, 1},
        {5, juce::Slider::LinearVertical, 0, 100, 100},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.index);
        auto& slider = editor->getSlider(row.index);
        EXPECT_EQ(slider.getSliderStyle(), row.style);
        EXPECT_EQ(slider.getMinimum(), row.minimum);
        EXPECT_EQ(slider.getMaximum(), row.maximum);
        EXPECT_EQ(slider.getInterval(), 1.0);
        EXPECT_EQ(slider.getValue(), row.value);
        EXPECT_EQ(slider.getTextBoxPosition(), juce::Slider::NoTextBox);
        EXPECT_EQ(slider.findColour(juce::Slider::thumbColourId), juce::Colour(0xff32cd32));
        // Values outside the range are clamped to it.
        slider.setValue(1000.0, juce::dontSendNotification);
        EXPECT_EQ(slider.getValue(), row.maximum);
        slider.setValue(-1000.0, juce::dontSendNotification);
        EXPECT_EQ(slider.getValue(), row.minimum);
    }
    // The thumb radius comes from the editor's look and feel, queried for one slider.
    EXPECT_EQ(editor->getLookAndFeel().getSliderThumbRadius(editor->getSlider(1)), 20);
}

TEST_F(EditorTest, PaintDrawsTheLogoAndPanels) {
    // Rendered off screen into an image, so no display is needed.
    const juce::Image snapshot = editor->createComponentSnapshot(editor->getLocalBounds());
    // Kept in the test's working folder for a person to look at.
    juce::FileOutputStream out(juce::File::getCurrentWorkingDirectory().getChildFile("editor_in_process.png"));
    if (out.openedOk()) {
        out.setPosition(0);
        out.truncate();
        juce::PNGImageFormat().writeImageToStream(snapshot, out);
    }
    // Panels are opaque grey where nothing covers them.
    EXPECT_EQ(snapshot.getPixelAt(4, 34).withAlpha(1.0f), juce::Colour(0xff555555));
    EXPECT_EQ(snapshot.getPixelAt(396, 426).withAlpha(1.0f), juce::Colour(0xff555555));
    // Between panels the window background shows.
    const juce::Colour background = editor->getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId);
    // (103, 50) falls in the 4-pixel gap between panel 1, which ends at x 101, and panel 2, which
    // starts at x 105.
    EXPECT_EQ(snapshot.getPixelAt(103, 50), background);
    // The logo (white lettering) lands in the top strip, scaled into
    // (290, -3, 100, 35): some white pixels there, none left of it.
    int whiteInLogo = 0;
    int whiteLeftOfLogo = 0;
    // Scans the top 30 rows and counts any pixel brighter than 0.8 as white. Columns 290 to 389
    // are the logo's 100-pixel span, and 285 to 289 are left uncounted as a margin.
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 400; ++x) {
            const auto c = snapshot.getPixelAt(x, y);
            const bool white = c.getBrightness() > 0.8f;
            if (x >= 290 && x < 390) whiteInLogo += white ? 1 : 0;
            if (x < 285) whiteLeftOfLogo += white ? 1 : 0;
        }
    }
    EXPECT_GT(whiteInLogo, 50);
    EXPECT_EQ(whiteLeftOfLogo, 0);
}

// The engine is prepared at 48 kHz with 480-sample blocks. Each case writes a unique mark to the
// log, flips one switch, and reads only the controls logged after that mark.
TEST(EditorWithEngine, AnySwitchSendsAllSevenInTableOrder) {
    Vellamund_Demo_PluginAudioProcessor processor;
    processor.prepareToPlay(48000.0, 480);
    ASSERT_TRUE(processor.isEngineReady());
    std::unique_ptr<Editor> editor(static_cast<Editor*>(processor.createEditor()));

    struct Case {
        int toggle;
        bool on;
        std::vector<std::string> expected;
    };
    // The cases build on one another because the processor keeps its state. CTX on sends DEVICE=2;
    // ANC on then sends ANC=1 while DEVICE stays 2; CTX off keeps ANC=1 and sends DEVICE=1.
    const std::vector<Case> cases{
        {5,
         true,
         {named(VLM_CONTROL_ANC_ENABLE, 0), named(VLM_CONTROL_AGC_ENABLE, 0), named(VLM_CONTROL_AUTO_EQ_ENABLE, 0),
          named(VLM_CONTROL_MIXING_3D_ENABLE, 0), named(VLM_CONTROL_DEVICE, 2),
          named(VLM_CONTROL_MIXING_3D_ATTENUATION, 0), named(VLM_CONTROL_STEREO_BYPASS_ENABLE, 0)}},
        {1,
         true,
         {named(VLM_CONTROL_ANC_ENABLE, 1), named(VLM_CONTROL_AGC_ENABLE, 0), named(VLM_CONTROL_AUTO_EQ_ENABLE, 0),
          named(VLM_CONTROL_MIXING_3D_ENABLE, 0), named(VLM_CONTROL_DEVICE, 2),
          named(VLM_CONTROL_MIXING_3D_ATTENUATION, 0), named(VLM_CONTROL_STEREO_BYPASS_ENABLE, 0)}},
        {5,
         false,
         {named(VLM_CONTROL_ANC_ENABLE, 1), named(VLM_CONTROL_AGC_ENABLE, 0), named(VLM_CONTROL_AUTO_EQ_ENABLE, 0),
          named(VLM_CONTROL_MIXING_3D_ENABLE, 0), named(VLM_CONTROL_DEVICE, 1),
          named(VLM_CONTROL_MIXING_3D_ATTENUATION, 0), named(VLM_CONTROL_STEREO_BYPASS_ENABLE, 0)}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const juce::String mark = "click " + juce::String(static_cast<int>(i));
        processor.appendLog(mark);
        // sendNotificationSync runs the switch's listener before this call returns, so the log
        // already holds the controls when it is read.
        editor->getToggle(cases[i].toggle).setToggleState(cases[i].on, juce::sendNotificationSync);
        EXPECT_EQ(controlsSentAfter(processor.getLogText(), mark), cases[i].expected);
    }
    // The stored values must match what the last case sent: ANC still on, and the device that
    // DEVICE=1 selected.
    EXPECT_EQ(processor.getStoredControl(VLM_CONTROL_ANC_ENABLE), 1);
    EXPECT_EQ(processor.getStoredControl(VLM_CONTROL_DEVICE), VLM_DEVICE_HEADPHONE);
}

TEST(EditorWithEngine, SlidersDriveTheSpeakerAndTheirOwnControls) {
    Vellamund_Demo_PluginAudioProcessor processor;
    processor.prepareToPlay(48000.0, 480);
    ASSERT_TRUE(processor.isEngineReady());
    // Distinct stored values: each slider must open with its own.
    processor.setAudioControl(VLM_CONTROL_HALF_SPAN_ANGLE, 12);
    processor.setAudioControl(VLM_CONTROL_MASTER_GAIN, 37);
    processor.setSpeakerPosition(10, -20, 30);
    std::unique_ptr<Editor> editor(static_cast<Editor*>(processor.createEditor()));
    EXPECT_EQ(editor->getSlider(1).getValue(), 10.0);
    EXPECT_EQ(editor->getSlider(2).getValue(), -20.0);
    EXPECT_EQ(editor->getSlider(3).getValue(), 30.0);
    EXPECT_EQ(editor->getSlider(4).getValue(), 12.0);
    EXPECT_EQ(editor->getSlider(5).getValue(), 37.0);

    // Moving only the X slider must change only X: the speaker's Y and Z keep -20 and 30.
    editor->getSlider(1).setValue(12.0, juce::sendNotificationSync);
    EXPECT_EQ(processor.getSpeakerX(), 12);
    EXPECT_EQ(processor.getSpeakerY(), -20);
    EXPECT_EQ(processor.getSpeakerZ(), 30);
    processor.appendLog("half span");
    editor->getSlider(4).setValue(44.0, juce::sendNotificationSync);
    // A half-span change must send exactly one control, not the whole switch set.
    EXPECT_EQ(controlsSentAfter(processor.getLogText(), "half span"),
              (std::vector<std::string>{named(VLM_CONTROL_HALF_SPAN_ANGLE, 44)}));
    processor.appendLog("gain");
    editor->getSlider(5).setValue(0.0, juce::sendNotificationSync);
    EXPECT_EQ(controlsSentAfter(processor.getLogText(), "gain"),
              (std::vector<std::string>{named(VLM_CONTROL_MASTER_GAIN, 0)}));
    EXPECT_EQ(processor.getStoredControl(VLM_CONTROL_MASTER_GAIN), 0);
}
