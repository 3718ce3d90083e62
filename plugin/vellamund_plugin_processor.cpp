#include "vellamund_plugin_processor.h"

#include "vellamund_plugin_editor.h"
#include "vellamund_plugin_log_router.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace {

const char* const noErrorStatus = "No Error.";

// Behind the one-frame re-blocking, the listener's limiter delays the track
// by its look-ahead: 0.2 ms at 48000 Hz, 9 samples (9.6 truncated).
constexpr int limiterLookAhead = 9;

// Each of the speaker's voice paths keeps its own delay: none with every
// stage off; the recurrent denoiser 480 samples and the neural one 720, each
// plus one block for blocks that are not a multiple of their 480-sample
// hop; the equaliser 512; the gain control two and a half of its analysis
// frames (240 samples, 256 for power-of-two blocks). The editor's noise
// suppression is the neural denoiser (the engine's default).
int voiceDelay(int frame, bool suppression, bool equaliser, bool gainControl) {
    const int buffered = frame % 480 == 0 ? 0 : frame;
    int delay = suppression ? 720 + buffered : 0;
    if (equaliser) delay += 512;
    if (gainControl) delay += ((frame & (frame - 1)) == 0 ? 256 : 240) * 5 / 2;
    return delay;
}

// Binaural rendering delays by one block; the response of a source straight
// ahead sets in 37 samples into the head-related impulse response.
constexpr int frontalResponseOnset = 37;

// The loudspeaker processor hands the centre on 1536 samples late, behind
// its output FIFO's silence, which keeps 1024-sample blocks flowing to
// blocks of any other length.
int loudspeakerDelay(int frame) { return 1536 + (frame % 1024 == 0 ? 0 : 1024 - std::gcd(frame, 1024)); }
}  // namespace

Vellamund_Demo_PluginAudioProcessor::Vellamund_Demo_PluginAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)) {
    // Through the router rather than directly: the logger has one handler
    // slot, and this processor may outlive or be outlived by others.
    vellamund_plugin_log_router::instance().attach(this);
    statusMessage = noErrorStatus;
}

Vellamund_Demo_PluginAudioProcessor::~Vellamund_Demo_PluginAudioProcessor() {
    // Hosts normally release before destroying, but a processor destroyed
    // while running must not leave its engine behind.
    stopEngine();
    // From here on no engine line reaches this object.
    vellamund_plugin_log_router::instance().detach(this);
}

const juce::String Vellamund_Demo_PluginAudioProcessor::getName() const { return "Vellamund Demo Plugin"; }

void Vellamund_Demo_PluginAudioProcessor::prepareToPlay(double rate, int maximumBlock) {
    appendLog("Preparing to play!");
    if (engineReady || engineHandle != nullptr) stopEngine();
    sampleRate = static_cast<int>(rate);
    if (rate != 48000.0) {
        appendLog("Only SR of 48000 supported at this time.");
        statusMessage = "Sorry, only 48kHz is supported. Please change the project sample rate.";
        updateLatency();
        return;
    }
    statusMessage = noErrorStatus;

    int frame = 0;
    if (maximumBlock <= 480) {
        frame = 480;
    } else if (maximumBlock <= 512) {
        frame = 512;
    } else if (maximumBlock <= 960) {
        frame = 960;
    } else if (maximumBlock <= 1024) {
        frame = 1024;
    } else {
        appendLog("Buffer sizes > 1024 are not supported at this time");
        statusMessage = "Sorry, buffer sizes > 1024 are not supported at this time.";
        updateLatency();
        return;
    }
    frameSize = frame;
    appendLog(juce::String(frameSize));

    numInputs = getTotalNumInputChannels();
    numOutputs = getTotalNumOutputChannels();
    const std::size_t scratchSize =
        static_cast<std::size_t>(std::max(numInputs, numOutputs)) * static_cast<std::size_t>(frameSize);
    inputScratch.assign(scratchSize, 0.0f);
    outputScratch.assign(scratchSize, 0.0f);
    engineOutput.assign(scratchSize, 0.0f);
    inputRing = std::make_unique<vellamund_circular_buffer>(numInputs, frameSize);
    outputRing = std::make_unique<vellamund_circular_buffer>(numOutputs, frameSize);
    samplesInFrame = 0;

    startEngine();
    if (engineReady) statusMessage = noErrorStatus;
    updateLatency();
}

int Vellamund_Demo_PluginAudioProcessor::currentLatency() const {
    // Without an engine the track passes unchanged.
    if (!engineReady) return 0;
    // Bypass skips the voice stages and every output stage: the track is
    // only re-blocked.
    if (bypassEnabled != 0) return frameSize;
    int latency = frameSize + voiceDelay(frameSize, ancEnabled != 0, autoEqEnabled != 0, agcEnabled != 0);
    if (spatialEnabled != 0) latency += frameSize + frontalResponseOnset;
    if (deviceType == VLM_DEVICE_SPEAKER) latency += loudspeakerDelay(frameSize);
    return latency + limiterLookAhead;
}

void Vellamund_Demo_PluginAudioProcessor::updateLatency() {
    // Hosts line the track up with the others by this delay, and accept a
    // new one whenever the processor reports it.
    const int latency = currentLatency();
    if (latency != getLatencySamples()) setLatencySamples(latency);
}

void Vellamund_Demo_PluginAudioProcessor::releaseResources() {
    appendLog("Releasing resources.");
    if (engineReady || engineHandle != nullptr) stopEngine();
}

const std::vector<int>& Vellamund_Demo_PluginAudioProcessor::reappliedControls() {
    static const std::vector<int> order{
        VLM_CONTROL_ANC_ENABLE,           VLM_CONTROL_AGC_ENABLE,      VLM_CONTROL_AUTO_EQ_ENABLE,
        VLM_CONTROL_MIXING_3D_ENABLE,     VLM_CONTROL_DEVICE,          VLM_CONTROL_MIXING_3D_ATTENUATION,
        VLM_CONTROL_STEREO_BYPASS_ENABLE, VLM_CONTROL_HALF_SPAN_ANGLE, VLM_CONTROL_MASTER_GAIN};
    return order;
}

void Vellamund_Demo_PluginAudioProcessor::startEngine() {
    engineReady = false;
    engineConfig.output_sampling_rate = sampleRate;
    engineConfig.output_number_frames = frameSize;
    engineConfig.output_number_channels = numOutputs;
    engineConfig.interleaved = false;
    engineConfig.spatial_quality = 3;

    vlm_enable_logging(true);
    vlm_set_log_level(VLM_LOG_VERBOSE);

    initErrorCode = VLM_ERROR_NONE;
    engineHandle = vlm_initialize_library(nullptr, nullptr, engineConfig, &initErrorCode);
    if (initErrorCode != VLM_ERROR_NONE || engineHandle == nullptr) {
        abandonPartialStart();
        return;
    }
    appendLog("Using Vlm Version: ");
    appendLog(vlm_get_version());

    appendLog("making room");
    if (vlm_create_room(engineHandle, roomId) != VLM_ERROR_NONE) {
        abandonPartialStart();
        return;
    }
    appendLog("Adding participants");
    vlm_participant_configuration speaker{};
    speaker.input_sampling_rate = sampleRate;
    speaker.input_number_channels = numInputs;
    speaker.type = VLM_PARTICIPANT_SOURCE_ONLY;
    if (vlm_add_participant(engineHandle, roomId, speakerId, "speaker", speaker) != VLM_ERROR_NONE) {
        abandonPartialStart();
        return;
    }
    vlm_participant_configuration listener = speaker;
    listener.type = VLM_PARTICIPANT_LISTENER_ONLY;
    if (vlm_add_participant(engineHandle, roomId, listenerId, "listener", listener) != VLM_ERROR_NONE) {
        abandonPartialStart();
        return;
    }
    engineReady = true;
    statusMessage = noErrorStatus;

    for (int control : reappliedControls()) {
        if (!engineReady) break;
        vlm_set_all_participants_state(engineHandle, roomId, control, *storedControlField(control));
    }
}

void Vellamund_Demo_PluginAudioProcessor::abandonPartialStart() {
    // Destroying the library also frees a room or participant made before the
    // failing step; leaving it would leak a whole engine per failed start.
    if (engineHandle != nullptr) vlm_destroy_library(engineHandle);
    engineHandle = nullptr;
    engineReady = false;
    statusMessage = engineDownStatus;
}

vlm_error_code Vellamund_Demo_PluginAudioProcessor::stopEngine() {
    if (engineHandle == nullptr) {
        engineReady = false;
        return VLM_ERROR_NONE;
    }
    // Every step runs even after a failure, and the library is always
    // destroyed: a stuck participant must not keep an engine alive. The
    // first failure is what the caller hears.
    vlm_error_code result = VLM_ERROR_NONE;
    const auto keepFirstFailure = [&result](vlm_error_code code) {
        if (result == VLM_ERROR_NONE && code != VLM_ERROR_NONE) result = code;
    };
    keepFirstFailure(vlm_remove_participant(engineHandle, roomId, speakerId));
    keepFirstFailure(vlm_remove_participant(engineHandle, roomId, listenerId));
    keepFirstFailure(vlm_destroy_room(engineHandle, roomId));
    keepFirstFailure(vlm_destroy_library(engineHandle));
    engineHandle = nullptr;
    engineReady = false;
    return result;
}

void Vellamund_Demo_PluginAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) {
    juce::ScopedNoDenormals noDenormals;
    const int ins = getTotalNumInputChannels();
    const int outs = getTotalNumOutputChannels();
    const int n = buffer.getNumSamples();
    for (int c = ins; c < outs; ++c) buffer.clear(c, 0, n);

    if (!engineReady) return;
    // A layout changed without a new prepareToPlay would not match the rings
    // and staging arrays: pass the audio through rather than overrun them.
    if (ins != numInputs || outs != numOutputs || buffer.getNumChannels() < std::max(ins, outs)) return;

    // Hosts may exceed the block size they announced; sections of at most
    // one frame keep every copy within the arrays and ring capacities.
    for (int offset = 0; offset < n; offset += frameSize) {
        processSection(buffer, offset, std::min(frameSize, n - offset));
    }
}

void Vellamund_Demo_PluginAudioProcessor::processSection(juce::AudioBuffer<float>& buffer, int offset, int length) {
    samplesInFrame += length;
    if (samplesInFrame == frameSize) {
        deliver(buffer, offset, length, true);
    } else if (samplesInFrame < frameSize) {
        deliver(buffer, offset, length, false);
    } else {
        const int completing = frameSize - (samplesInFrame - length);
        deliver(buffer, offset, completing, true);
        deliver(buffer, offset + completing, length - completing, false);
    }
    samplesInFrame %= frameSize;
}

void Vellamund_Demo_PluginAudioProcessor::deliver(juce::AudioBuffer<float>& buffer, int offset, int count,
                                                  bool completesFrame) {
    const int ins = numInputs;
    const int outs = numOutputs;
    const std::size_t k = static_cast<std::size_t>(count);
    float* const staging = inputScratch.data();
    for (int c = 0; c < ins; ++c) {
        std::memcpy(staging + static_cast<std::size_t>(c) * k, buffer.getReadPointer(c, offset), k * sizeof(float));
    }
    inputRing->write(staging, count);
    if (completesFrame) {
        inputRing->read(staging, frameSize);
        vlm_input_audio_float(engineHandle, roomId, speakerId, staging, frameSize);
    }

    // Silence goes ahead of the first engine frame; afterwards the ring
    // always holds enough.
    const int available = outputRing->available();
    if (available < count) {
        const int missing = count - available;
        std::fill_n(engineOutput.data(), static_cast<std::size_t>(missing) * static_cast<std::size_t>(outs), 0.0f);
        outputRing->write(engineOutput.data(), missing);
    }
    outputRing->read(outputScratch.data(), count);
    for (int c = 0; c < outs; ++c) {
        std::memcpy(buffer.getWritePointer(c, offset), outputScratch.data() + static_cast<std::size_t>(c) * k,
                    k * sizeof(float));
    }
    if (completesFrame) {
        vlm_output_audio_float(engineHandle, roomId, listenerId, engineOutput.data());
        outputRing->write(engineOutput.data(), frameSize);
    }
}

double Vellamund_Demo_PluginAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool Vellamund_Demo_PluginAudioProcessor::acceptsMidi() const { return false; }
bool Vellamund_Demo_PluginAudioProcessor::producesMidi() const { return false; }
bool Vellamund_Demo_PluginAudioProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* Vellamund_Demo_PluginAudioProcessor::createEditor() {
    return new Vellamund_Demo_PluginAudioProcessorEditor(*this);
}

bool Vellamund_Demo_PluginAudioProcessor::hasEditor() const { return true; }
int Vellamund_Demo_PluginAudioProcessor::getNumPrograms() { return 1; }
int Vellamund_Demo_PluginAudioProcessor::getCurrentProgram() { return 0; }
void Vellamund_Demo_PluginAudioProcessor::setCurrentProgram(int) {}
const juce::String Vellamund_Demo_PluginAudioProcessor::getProgramName(int) { return {}; }
void Vellamund_Demo_PluginAudioProcessor::changeProgramName(int, const juce::String&) {}

// The plug-in keeps no state between sessions: a reloaded project starts
// from the defaults.
void Vellamund_Demo_PluginAudioProcessor::getStateInformation(juce::MemoryBlock&) {}
void Vellamund_Demo_PluginAudioProcessor::setStateInformation(const void*, int) {}

bool Vellamund_Demo_PluginAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const {
    const juce::AudioChannelSet output = layouts.getMainOutputChannelSet();
    if (output != juce::AudioChannelSet::mono() && output != juce::AudioChannelSet::stereo()) return false;
    return layouts.getMainInputChannelSet() == output;
}

void Vellamund_Demo_PluginAudioProcessor::handle(vlm_log_level, const char* message) { logText.append_line(message); }

void Vellamund_Demo_PluginAudioProcessor::appendLog(const juce::String& text) { logText.append_line(text.toRawUTF8()); }

juce::String Vellamund_Demo_PluginAudioProcessor::getStatusMessage() const { return statusMessage; }

juce::String Vellamund_Demo_PluginAudioProcessor::getLogText() const {
    return juce::String::fromUTF8(logText.text().c_str());
}

int* Vellamund_Demo_PluginAudioProcessor::storedControlField(int control) {
    switch (control) {
        case VLM_CONTROL_STEREO_BYPASS_ENABLE:
            return &bypassEnabled;
        case VLM_CONTROL_ANC_ENABLE:
            return &ancEnabled;
        case VLM_CONTROL_AGC_ENABLE:
            return &agcEnabled;
        case VLM_CONTROL_AUTO_EQ_ENABLE:
            return &autoEqEnabled;
        case VLM_CONTROL_MIXING_3D_ENABLE:
            return &spatialEnabled;
        case VLM_CONTROL_MIXING_3D_ATTENUATION:
            return &attenuationEnabled;
        case VLM_CONTROL_DEVICE:
            return &deviceType;
        case VLM_CONTROL_HALF_SPAN_ANGLE:
            return &halfSpanAngle;
        case VLM_CONTROL_MASTER_GAIN:
            return &masterGain;
        default:
            return nullptr;
    }
}

int Vellamund_Demo_PluginAudioProcessor::getStoredControl(int control) const {
    const int* field = const_cast<Vellamund_Demo_PluginAudioProcessor*>(this)->storedControlField(control);
    return field != nullptr ? *field : -1;
}

void Vellamund_Demo_PluginAudioProcessor::setAudioControl(int control, int value) {
    if (!engineReady) return;
    int* field = storedControlField(control);
    if (field == nullptr) return;
    *field = value;
    vlm_set_all_participants_state(engineHandle, roomId, control, value);
    updateLatency();
}

void Vellamund_Demo_PluginAudioProcessor::setSpeakerPosition(int x, int y, int z) {
    speakerX = x;
    speakerY = y;
    speakerZ = z;
    if (engineReady) {
        vlm_set_participant_position(engineHandle, roomId, speakerId, vlm_position{x, y, z}, vlm_heading{0, 0});
    }
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new Vellamund_Demo_PluginAudioProcessor(); }
