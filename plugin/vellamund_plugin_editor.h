// The plug-in's 400 x 450 window: seven switches and five sliders over six
// grey panels, the logo in the top strip and the status line at the bottom.
// Every control starts from the values the processor keeps.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include "vellamund_custom_look_and_feel.h"
#include "vellamund_plugin_processor.h"

#include <vector>

class Vellamund_Demo_PluginAudioProcessorEditor : public juce::AudioProcessorEditor,
                                                  public juce::Button::Listener,
                                                  public juce::Slider::Listener {
public:
    explicit Vellamund_Demo_PluginAudioProcessorEditor(Vellamund_Demo_PluginAudioProcessor& processor);
    ~Vellamund_Demo_PluginAudioProcessorEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;
    void sliderValueChanged(juce::Slider* slider) override;

    // For tests: the components by their index in the tables (from 1).
    juce::DrawableRectangle& getPanel(int index) { return *panelList.at(static_cast<std::size_t>(index - 1)); }
    juce::ToggleButton& getToggle(int index) { return *toggleList.at(static_cast<std::size_t>(index - 1)); }
    juce::Slider& getSlider(int index) { return *sliderList.at(static_cast<std::size_t>(index - 1)); }
    juce::Label& getLabel(int index) { return *labelList.at(static_cast<std::size_t>(index - 1)); }
    juce::Label& getStatusLabel() { return statusLabel; }

    // The engine control each switch drives and the values it sends.
    struct SwitchControl {
        int control;
        int valueOn;
        int valueOff;
    };
    static const std::vector<SwitchControl>& switchControls();

private:
    juce::Image logo;
    juce::TooltipWindow tooltipWindow;
    CustomLookAndFeel customLookAndFeel;
    juce::DrawableRectangle panels[6];
    std::vector<juce::DrawableRectangle*> panelList;
    juce::ToggleButton toggles[7];
    std::vector<juce::ToggleButton*> toggleList;
    std::vector<juce::String> toggleTexts;
    std::vector<juce::String> toggleTooltips;
    juce::Slider sliders[5];
    std::vector<juce::Slider*> sliderList;
    juce::Label labels[5];
    std::vector<juce::Label*> labelList;
    std::vector<juce::String> labelTexts;
    std::vector<juce::String> labelTooltips;
    juce::Label statusLabel;
    Vellamund_Demo_PluginAudioProcessor& audioProcessor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Vellamund_Demo_PluginAudioProcessorEditor)
};
