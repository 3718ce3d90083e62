/*
 * Builds the plug-in window and keeps its controls and the processor in step. The constructor
 * styles the panels, switches, sliders and labels, reads each control's start value from the
 * processor, then lays them out; resized places them in a right-hand column and three left-hand
 * bands. Switch clicks send all seven states through the switchControls table, whose order must
 * match the toggles array. Slider moves send the angle, the gain or the whole speaker position.
 * paint draws the logo and refreshes the status line from the processor.
 */
#include "vellamund_plugin_editor.h"

#include "BinaryData.h"

#include <array>

namespace {

const juce::Colour panelColour(0xff555555);
const juce::Colour thumbColour(0xff32cd32);

// Splits a strip into three columns: a third (truncated), half of the rest
// (truncated), and the remainder.
std::array<juce::Rectangle<int>, 3> thirds(juce::Rectangle<int> area) {
    // For a 310-wide strip the columns are 103, then half of 207 (103), then 104, so the rightmost
    // column absorbs the rounding.
    auto first = area.removeFromLeft(area.getWidth() / 3);
    auto second = area.removeFromLeft(area.getWidth() / 2);
    return {first, second, area};
}

}  // namespace

const std::vector<Vellamund_Demo_PluginAudioProcessorEditor::SwitchControl>&
Vellamund_Demo_PluginAudioProcessorEditor::switchControls() {
    // Row i drives toggles[i]: the order ANC, AGC, AEQ, Spatial, CTX, Attenuation, Bypass matches
    // toggleTexts. Both the constructor and buttonClicked index this table by toggle position, so
    // reordering one without the other sends a switch's state to another control.
    static const std::vector<SwitchControl> table{
        {VLM_CONTROL_ANC_ENABLE, 1, 0},
        {VLM_CONTROL_AGC_ENABLE, 1, 0},
        {VLM_CONTROL_AUTO_EQ_ENABLE, 1, 0},
        {VLM_CONTROL_MIXING_3D_ENABLE, 1, 0},
        {VLM_CONTROL_DEVICE, VLM_DEVICE_SPEAKER, VLM_DEVICE_HEADPHONE},
        {VLM_CONTROL_MIXING_3D_ATTENUATION, 1, 0},
        {VLM_CONTROL_STEREO_BYPASS_ENABLE, 1, 0},
    };
    return table;
}

Vellamund_Demo_PluginAudioProcessorEditor::Vellamund_Demo_PluginAudioProcessorEditor(
    Vellamund_Demo_PluginAudioProcessor& processor)
    : juce::AudioProcessorEditor(&processor),
      panelList{&panels[0], &panels[1], &panels[2], &panels[3], &panels[4], &panels[5]},
      toggleList{&toggles[0], &toggles[1], &toggles[2], &toggles[3], &toggles[4], &toggles[5], &toggles[6]},
      toggleTexts{"ANC", "AGC", "AEQ", "Spatial", "CTX", "Attenuation", "Bypass"},
      toggleTooltips{"Enable AI Noise Cancellation",
                     "Enable Automatic Gain Control",
                     "Enable Automatic Equalization",
                     "Enable 3D Spatial Audio",
                     "Enable Cross-Talk Cancellation",
                     "Attenuate spatial as it gets further from (0, 0, 0)",
                     "Bypass All Effects"},
      sliderList{&sliders[0], &sliders[1], &sliders[2], &sliders[3], &sliders[4]},
      labelList{&labels[0], &labels[1], &labels[2], &labels[3], &labels[4]},
      labelTexts{"X pos", "Y pos", "Z pos", "Half Span Angle", "Master Gain"},
      // The engine's y axis is vertical and z runs front to back: the
      // captions say what the sliders move.
      labelTooltips{"Left/Right with respect to the listener", "Up/Down with respect to the listener",
                    "Forward/Backward with respect to the listener",
                    "1/2 the angle between your head and your speakers", "Master Gain"},
      audioProcessor(processor) {
    // The layout in resized assumes this size; its fixed strips (30 + 50 + 280 + 20 tall) leave a
    // 70-pixel bottom band.
    setSize(400, 450);
    // CustomLookAndFeel uses this value as the thumb circle's size.
    customLookAndFeel.setThumbRadius(20);
    setLookAndFeel(&customLookAndFeel);
    tooltipWindow.setMillisecondsBeforeTipAppears(800);

    for (auto* panel : panelList) {
        panel->setFill(juce::FillType(panelColour));
        panel->setStrokeThickness(0.0f);
        addAndMakeVisible(panel);
    }
    for (std::size_t i = 0; i < toggleList.size(); ++i) {
        toggleList[i]->setButtonText(toggleTexts[i]);
        addAndMakeVisible(toggleList[i]);
        // Every switch reports to buttonClicked, which resends all seven.
        toggleList[i]->addListener(this);
        toggleList[i]->setTooltip(toggleTooltips[i]);
    }
    const auto& table = switchControls();
    for (std::size_t i = 0; i < toggleList.size(); ++i) {
        // getStoredControl gives -1 for a control it does not keep, which would count as on here.
        const int stored = audioProcessor.getStoredControl(table[i].control);
        // The device switch is on for the loudspeaker pair; the others for any non-zero value.
        const bool on = table[i].control == VLM_CONTROL_DEVICE ? stored == VLM_DEVICE_SPEAKER : stored != 0;
        toggleList[i]->setToggleState(on, juce::dontSendNotification);
    }

    for (auto* slider : sliderList) {
        slider->setSliderStyle(juce::Slider::LinearVertical);
        // These are shared defaults for the three position sliders; sliders 3 and 4 get their own
        // style and range just below.
        slider->setRange(-75.0, 75.0, 1.0);
        slider->setTextBoxStyle(juce::Slider::NoTextBox, true, 60, 30);
        // The value popup shows while dragging, not on hover, and hides 2000 ms later.
        slider->setPopupDisplayEnabled(true, false, this, 2000);
        slider->setValue(0.0, juce::dontSendNotification);
        slider->setColour(juce::Slider::thumbColourId, thumbColour);
        addAndMakeVisible(slider);
        slider->addListener(this);
    }
    // Ranges are narrowed before the stored values are set, so each value is clamped by its own
    // slider's range; a gain of 90 would otherwise be cut to 75.
    sliders[3].setSliderStyle(juce::Slider::LinearHorizontal);
    sliders[3].setRange(1.0, 45.0, 1.0);
    sliders[4].setRange(0.0, 100.0, 1.0);

    // Each slider takes its own stored value by name.
    sliders[0].setValue(audioProcessor.getSpeakerX(), juce::sendNotificationAsync);
    sliders[1].setValue(audioProcessor.getSpeakerY(), juce::sendNotificationAsync);
    sliders[2].setValue(audioProcessor.getSpeakerZ(), juce::sendNotificationAsync);
    sliders[3].setValue(audioProcessor.getStoredControl(VLM_CONTROL_HALF_SPAN_ANGLE), juce::sendNotificationAsync);
    sliders[4].setValue(audioProcessor.getStoredControl(VLM_CONTROL_MASTER_GAIN), juce::sendNotificationAsync);

    for (std::size_t i = 0; i < labelList.size(); ++i) {
        labelList[i]->setText(labelTexts[i], juce::dontSendNotification);
        labelList[i]->setJustificationType(juce::Justification::centred);
        labelList[i]->setTooltip(labelTooltips[i]);
        addAndMakeVisible(labelList[i]);
    }
    // The status text is read once here and again on every paint.
    statusLabel.setText(audioProcessor.getStatusMessage(), juce::dontSendNotification);
    statusLabel.setJustificationType(juce::Justification::centredLeft);
    addAndMakeVisible(statusLabel);

    // setSize ran before the children existed; lay them out now.
    resized();
}

// The look and feel has to be detached before customLookAndFeel, a member, is destroyed with this
// editor.
Vellamund_Demo_PluginAudioProcessorEditor::~Vellamund_Demo_PluginAudioProcessorEditor() { setLookAndFeel(nullptr); }

void Vellamund_Demo_PluginAudioProcessorEditor::paint(juce::Graphics& g) {
    g.fillAll(getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId));
    g.setColour(juce::Colours::white);
    g.setFont(15.0f);
    // ImageCache keeps the decoded image after the first load, so reloading it on each paint
    // reuses the cached copy.
    logo = juce::ImageCache::getFromMemory(BinaryData::Vellamund_1250_x_436_White_Text_png,
                                           BinaryData::Vellamund_1250_x_436_White_Text_pngSize);
    // onlyReduceInSize shrinks a larger image to fit the 100 x 35 box and never enlarges a smaller
    // one.
    g.drawImage(logo, juce::Rectangle<float>(290.0f, -3.0f, 100.0f, 35.0f), juce::RectanglePlacement::onlyReduceInSize);
    // The status line follows the processor only as often as the editor repaints.
    statusLabel.setText(audioProcessor.getStatusMessage(), juce::dontSendNotification);
}

void Vellamund_Demo_PluginAudioProcessorEditor::resized() {
    if (panelList.empty()) return;
    auto area = getLocalBounds();
    area.removeFromTop(30);  // the logo strip, drawn by paint
    statusLabel.setBounds(area.removeFromBottom(20));

    // The right column is 90 wide: the Bypass switch at the top, the gain caption 40 tall at the
    // bottom, and the gain slider between them, inset 30 each side to 30 wide.
    auto column = area.removeFromRight(90);
    // Each panel takes its band before controls are cut from it, so the grey covers the whole band
    // except a 2-pixel margin.
    panels[5].setRectangle(juce::Parallelogram<float>(column.reduced(2).toFloat()));
    toggles[6].setBounds(column.removeFromTop(50).reduced(5));
    labels[4].setBounds(column.removeFromBottom(40));
    sliders[4].setBounds(column.reduced(30, 0));

    // ANC, AGC and AEQ share the top 50 pixels in thirds, each inset 15 from its cell.
    const auto topRow = thirds(area.removeFromTop(50));
    for (int i = 0; i < 3; ++i) {
        panels[i].setRectangle(juce::Parallelogram<float>(topRow[static_cast<std::size_t>(i)].reduced(2).toFloat()));
        toggles[i].setBounds(topRow[static_cast<std::size_t>(i)].reduced(15));
    }

    // This is the spatial band: Spatial and Attenuation on a 50-pixel row, the three position
    // sliders over 200 pixels, and their captions in the bottom 30.
    auto middle = area.removeFromTop(280);
    panels[3].setRectangle(juce::Parallelogram<float>(middle.reduced(2).toFloat()));
    auto switchRow = middle.removeFromTop(50);
    toggles[3].setBounds(switchRow.removeFromLeft(switchRow.getWidth() / 2).reduced(15));
    toggles[5].setBounds(switchRow.reduced(15));
    const auto labelRow = thirds(middle.removeFromBottom(30));
    const auto sliderRow = thirds(middle);
    for (int i = 0; i < 3; ++i) {
        labels[i].setBounds(labelRow[static_cast<std::size_t>(i)]);
        sliders[i].setBounds(sliderRow[static_cast<std::size_t>(i)].reduced(35, 0));
    }

    panels[4].setRectangle(juce::Parallelogram<float>(area.reduced(2).toFloat()));
    // At the default size the remaining area is 310 x 70: CTX takes the left 100, then a 10-pixel
    // gap and a 20-pixel caption are taken from the bottom, leaving the angle slider 210 x 40.
    toggles[4].setBounds(area.removeFromLeft(100).reduced(15));
    area.removeFromBottom(10);
    labels[3].setBounds(area.removeFromBottom(20));
    sliders[3].setBounds(area);
}

void Vellamund_Demo_PluginAudioProcessorEditor::buttonClicked(juce::Button*) {
    // All seven, whichever was clicked: the engine ends up matching the window.
    const auto& table = switchControls();
    for (std::size_t i = 0; i < toggleList.size(); ++i) {
        const bool on = toggleList[i]->getToggleState();
        // setAudioControl ignores calls while the engine is not running, so switches flipped then
        // do not change the stored values.
        audioProcessor.setAudioControl(table[i].control, on ? table[i].valueOn : table[i].valueOff);
    }
}

void Vellamund_Demo_PluginAudioProcessorEditor::sliderValueChanged(juce::Slider* slider) {
    if (slider == &sliders[3]) {
        // Values step by 1, so the cast to int drops nothing.
        audioProcessor.setAudioControl(VLM_CONTROL_HALF_SPAN_ANGLE, static_cast<int>(slider->getValue()));
    } else if (slider == &sliders[4]) {
        audioProcessor.setAudioControl(VLM_CONTROL_MASTER_GAIN, static_cast<int>(slider->getValue()));
    } else {
        // Moving any one of the three position sliders sends all three, read from the sliders, so
        // the speaker moves as one point.
        audioProcessor.setSpeakerPosition(static_cast<int>(sliders[0].getValue()),
                                          static_cast<int>(sliders[1].getValue()),
                                          static_cast<int>(sliders[2].getValue()));
    }
}
