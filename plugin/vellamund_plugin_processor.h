// The plug-in's audio processor: hosts one engine with one room, a
// source-only "speaker" fed by the track and a listener-only "listener"
// whose rendering replaces the track, re-blocked through two ring buffers so
// the track comes out exactly one engine frame late.
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "dsp/primitives/vellamund_circular_buffer.h"
#include "vellamund.h"
#include "vellamund_plugin_log_text.h"
#include "vlm_logger.h"

#include <memory>
#include <string>
#include <vector>

class Vellamund_Demo_PluginAudioProcessor : public juce::AudioProcessor, public vlm_logger_handler {
public:
    Vellamund_Demo_PluginAudioProcessor();
    ~Vellamund_Demo_PluginAudioProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // Engine log sink; runs under the engine logger's mutex on any thread.
    void handle(vlm_log_level level, const char* message) override;

    void appendLog(const juce::String& text);
    void startEngine();
    vlm_error_code stopEngine();

    juce::String getStatusMessage() const;
    // The most recent log lines (bounded), oldest first.
    juce::String getLogText() const;

    // Stores and sends one of the nine controls the editor drives, while the
    // engine runs; otherwise nothing is stored or sent.
    void setAudioControl(int control, int value);
    void setSpeakerPosition(int x, int y, int z);

    // The stored value of control 1, 3, 6, 7, 8, 9, 12, 13 or 14; -1 for others.
    int getStoredControl(int control) const;
    int getSpeakerX() const { return speakerX; }
    int getSpeakerY() const { return speakerY; }
    int getSpeakerZ() const { return speakerZ; }

    bool isEngineReady() const { return engineReady; }
    // The delay of the track in the current modes (bypass, 3D, device, the
    // voice stages), in samples; reported to the host on every change.
    int currentLatency() const;
    int getFrameSize() const { return frameSize; }

    // The nine controls in the order a new engine receives them.
    static const std::vector<int>& reappliedControls();

    static constexpr const char* engineDownStatus =
        "Sorry, the audio engine could not be started. The effect is inactive.";

private:
    int* storedControlField(int control);
    void abandonPartialStart();
    void updateLatency();
    void processSection(juce::AudioBuffer<float>& buffer, int offset, int length);
    void deliver(juce::AudioBuffer<float>& buffer, int offset, int count, bool completesFrame);

    vlm_handle engineHandle = nullptr;
    int roomId = 0;
    int speakerId = 1;
    int listenerId = 2;
    vlm_error_code initErrorCode = VLM_ERROR_NONE;
    vlm_library_configuration engineConfig{};
    int samplesInFrame = 0;
    int sampleRate = 0;
    int frameSize = 0;
    int numInputs = 0;
    int numOutputs = 0;
    std::vector<float> inputScratch;
    std::vector<float> outputScratch;
    std::vector<float> engineOutput;
    vellamund_plugin_log_text logText;
    juce::String statusMessage{"No Error."};
    int ancEnabled = 0;
    int agcEnabled = 0;
    int autoEqEnabled = 0;
    int spatialEnabled = 0;
    int attenuationEnabled = 0;
    int bypassEnabled = 0;
    int deviceType = VLM_DEVICE_HEADPHONE;
    int masterGain = 100;
    int halfSpanAngle = 1;
    int speakerX = 0;
    int speakerY = 0;
    int speakerZ = 0;
    bool engineReady = false;
    std::unique_ptr<vellamund_circular_buffer> inputRing;
    std::unique_ptr<vellamund_circular_buffer> outputRing;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Vellamund_Demo_PluginAudioProcessor)
};
