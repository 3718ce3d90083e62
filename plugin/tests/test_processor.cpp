// The processor with a real engine inside: frame choice, refusals, bus
// layouts, the one-frame delay through irregular host blocks, the order in
// which a new engine receives the stored controls, start and stop without
// leaks, and the log shared by several live processors.
#include <gtest/gtest.h>

#include "plugin_test_controls.h"
#include "vellamund.h"
#include "vellamund_plugin_processor.h"
#include "vlm_logger.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Processor = Vellamund_Demo_PluginAudioProcessor;

juce::AudioBuffer<float> makeSignal(int channels, int length, unsigned seed) {
    juce::AudioBuffer<float> signal(channels, length);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i) signal.setSample(c, i, noise(random));
    return signal;
}

// Feeds the signal through the processor in blocks of the given sizes,
// cycled, and returns what the host would hear.
juce::AudioBuffer<float> runBlocks(Processor& processor, const juce::AudioBuffer<float>& input,
                                   const std::vector<int>& blockSizes) {
    const int channels = input.getNumChannels();
    juce::AudioBuffer<float> output(channels, input.getNumSamples());
    juce::MidiBuffer midi;
    int position = 0;
    for (std::size_t b = 0; position < input.getNumSamples(); ++b) {
        const int n = std::min(blockSizes[b % blockSizes.size()], input.getNumSamples() - position);
        juce::AudioBuffer<float> block(channels, n);
        for (int c = 0; c < channels; ++c) block.copyFrom(c, 0, input, c, position, n);
        processor.processBlock(block, midi);
        for (int c = 0; c < channels; ++c) output.copyFrom(c, position, block, c, 0, n);
        position += n;
    }
    return output;
}

}  // namespace

TEST(PluginProcessor, FreshProcessorKeepsTheDefaults) {
    Processor processor;
    EXPECT_EQ(processor.getName(), "Vellamund Demo Plugin");
    EXPECT_FALSE(processor.isEngineReady());
    EXPECT_EQ(processor.getStatusMessage(), "No Error.");
    EXPECT_EQ(processor.getTotalNumInputChannels(), 2);
    EXPECT_EQ(processor.getTotalNumOutputChannels(), 2);
    EXPECT_EQ(processor.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(processor.getBus(false, 0)->getName(), "Output");
    EXPECT_FALSE(processor.acceptsMidi());
    EXPECT_FALSE(processor.producesMidi());
    EXPECT_EQ(processor.getTailLengthSeconds(), 0.0);
    EXPECT_EQ(processor.getLatencySamples(), 0);
    EXPECT_EQ(processor.getNumPrograms(), 1);
    struct Stored {
        int control;
        int value;
    };
    for (const Stored& s : {Stored{VLM_CONTROL_ANC_ENABLE, 0}, Stored{VLM_CONTROL_AGC_ENABLE, 0},
                            Stored{VLM_CONTROL_AUTO_EQ_ENABLE, 0}, Stored{VLM_CONTROL_MIXING_3D_ENABLE, 0},
                            Stored{VLM_CONTROL_MIXING_3D_ATTENUATION, 0}, Stored{VLM_CONTROL_STEREO_BYPASS_ENABLE, 0},
                            Stored{VLM_CONTROL_DEVICE, VLM_DEVICE_HEADPHONE}, Stored{VLM_CONTROL_HALF_SPAN_ANGLE, 1},
                            Stored{VLM_CONTROL_MASTER_GAIN, 100}, Stored{VLM_CONTROL_MUTE_ENABLE, -1}}) {
        SCOPED_TRACE(s.control);
        EXPECT_EQ(processor.getStoredControl(s.control), s.value);
    }
    juce::MemoryBlock state;
    processor.getStateInformation(state);
    EXPECT_EQ(state.getSize(), 0u);
    // Controls are dropped while no engine runs: nothing is stored.
    processor.setAudioControl(VLM_CONTROL_MASTER_GAIN, 50);
    EXPECT_EQ(processor.getStoredControl(VLM_CONTROL_MASTER_GAIN), 100);
}

TEST(PluginProcessor, MaximumBlockChoosesTheEngineFrame) {
    struct Case {
        int maximumBlock;
        int frame;  // 0: refused
    };
    const std::vector<Case> cases{{1, 480},   {480, 480},  {481, 512},   {512, 512}, {513, 960},
                                  {960, 960}, {961, 1024}, {1024, 1024}, {1025, 0},  {4096, 0}};
    Processor processor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maximumBlock);
        processor.prepareToPlay(48000.0, c.maximumBlock);
        if (c.frame > 0) {
            EXPECT_TRUE(processor.isEngineReady());
            EXPECT_EQ(processor.getFrameSize(), c.frame);
            EXPECT_EQ(processor.getStatusMessage(), "No Error.");
        } else {
            EXPECT_FALSE(processor.isEngineReady());
            EXPECT_EQ(processor.getStatusMessage(), "Sorry, buffer sizes > 1024 are not supported at this time.");
            EXPECT_TRUE(processor.getLogText().contains("Buffer sizes > 1024 are not supported at this time\n"));
        }
    }
    processor.releaseResources();
    EXPECT_FALSE(processor.isEngineReady());
}

TEST(PluginProcessor, OtherSampleRatesLeaveTheAudioUntouched) {
    for (double rate : {44100.0, 96000.0, 47999.5, 8000.0}) {
        SCOPED_TRACE(rate);
        Processor processor;
        processor.prepareToPlay(48000.0, 480);
        ASSERT_TRUE(processor.isEngineReady());
        // A refused rate stops the running engine and keeps it down.
        processor.prepareToPlay(rate, 480);
        EXPECT_FALSE(processor.isEngineReady());
        EXPECT_EQ(processor.getStatusMessage(),
                  "Sorry, only 48kHz is supported. Please change the project sample rate.");
        EXPECT_TRUE(processor.getLogText().contains("Only SR of 48000 supported at this time.\n"));
        const auto input = makeSignal(2, 2000, 7);
        const auto output = runBlocks(processor, input, {480, 100, 17});
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < input.getNumSamples(); ++i) ASSERT_EQ(output.getSample(c, i), input.getSample(c, i));
    }
}

TEST(PluginProcessor, BusLayouts) {
    using Set = juce::AudioChannelSet;
    struct Case {
        Set input;
        Set output;
        bool accepted;
    };
    const std::vector<Case> cases{
        {Set::stereo(), Set::stereo(), true},
        {Set::mono(), Set::mono(), true},
        {Set::mono(), Set::stereo(), false},
        {Set::stereo(), Set::mono(), false},
        {Set::create5point1(), Set::create5point1(), false},
        {Set::disabled(), Set::stereo(), false},
        {Set::quadraphonic(), Set::stereo(), false},
    };
    Processor processor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.getDescription() + " -> " + c.output.getDescription());
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.input);
        layout.outputBuses.add(c.output);
        EXPECT_EQ(processor.checkBusesLayoutSupported(layout), c.accepted);
    }
}

// Bypass on: no output stage touches the signal, so the engine hands the
// speaker's audio to the listener unchanged and the track is the input
// delayed by exactly one engine frame, whatever the host's block sizes.
TEST(PluginProcessor, IrregularBlocksComeOutOneFrameLate) {
    struct Case {
        int channels;
        int maximumBlock;
        int frame;
        std::vector<int> blocks;
    };
    const std::vector<Case> cases{
        {2, 480, 480, {100, 480, 17, 300, 1, 479, 63}},
        {2, 480, 480, {480}},
        {2, 500, 512, {256, 500, 13, 499, 300}},
        {2, 1024, 1024, {1024, 1, 1000, 77}},
        {1, 480, 480, {100, 480, 17, 300}},
        // Longer than announced: taken a frame at a time, nothing overruns.
        {2, 480, 480, {2000, 100, 4801, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, maximum " << c.maximumBlock << ", first block "
                                        << c.blocks.front());
        Processor processor;
        if (c.channels == 1) {
            juce::AudioProcessor::BusesLayout mono;
            mono.inputBuses.add(juce::AudioChannelSet::mono());
            mono.outputBuses.add(juce::AudioChannelSet::mono());
            ASSERT_TRUE(processor.setBusesLayout(mono));
        }
        processor.prepareToPlay(48000.0, c.maximumBlock);
        ASSERT_TRUE(processor.isEngineReady());
        ASSERT_EQ(processor.getFrameSize(), c.frame);
        processor.setAudioControl(VLM_CONTROL_STEREO_BYPASS_ENABLE, 1);

        const auto input = makeSignal(c.channels, 20 * c.frame + 123, 42);
        const auto output = runBlocks(processor, input, c.blocks);
        float leading = 0.0f;
        float worst = 0.0f;
        for (int ch = 0; ch < c.channels; ++ch) {
            for (int i = 0; i < c.frame; ++i) leading = std::max(leading, std::abs(output.getSample(ch, i)));
            for (int i = c.frame; i < input.getNumSamples(); ++i) {
                worst = std::max(worst, std::abs(output.getSample(ch, i) - input.getSample(ch, i - c.frame)));
            }
        }
        EXPECT_EQ(leading, 0.0f);
        EXPECT_LT(worst, 1e-6f);
    }
}

// The latency reported to the host is the delay the track really has with
// the default controls (the output stages on), for every engine frame, and
// follows the frame when the host prepares again; without an engine the
// track passes undelayed and none is reported.
TEST(PluginProcessor, ReportedLatencyIsTheMeasuredDelay) {
    struct Case {
        double rate;
        int maximumBlock;
        std::vector<int> blocks;
    };
    const std::vector<Case> cases{
        {48000.0, 480, {100, 480, 17, 300, 1, 479, 63}},
        {48000.0, 500, {256, 500, 13, 499, 300}},
        {48000.0, 960, {960, 7, 500}},
        {48000.0, 1024, {1024, 1, 1000, 77}},
        {44100.0, 480, {480, 100}},
        {48000.0, 480, {480}},
    };
    // One processor through every case: each prepareToPlay must update it.
    Processor processor;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, maximum " << c.maximumBlock);
        processor.prepareToPlay(c.rate, c.maximumBlock);
        const auto input = makeSignal(2, 12 * 1024, 5);
        const auto output = runBlocks(processor, input, c.blocks);
        // The delay: the lag at which the output repeats the input.
        int measured = -1;
        for (int lag = 0; lag <= 3000 && measured < 0; ++lag) {
            float worst = 0.0f;
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 2048; i + lag < input.getNumSamples(); ++i)
                    worst = std::max(worst, std::abs(output.getSample(ch, i + lag) - input.getSample(ch, i)));
            if (worst < 1e-6f) measured = lag;
        }
        EXPECT_EQ(processor.getLatencySamples(), measured);
        if (processor.isEngineReady()) {
            EXPECT_GT(measured, processor.getFrameSize());
        } else {
            EXPECT_EQ(measured, 0);
        }
    }
}

namespace {

// A quarter-second chirp after half a second of silence, on every channel.
juce::AudioBuffer<float> makeChirp(int channels, int length) {
    juce::AudioBuffer<float> signal(channels, length);
    signal.clear();
    const int start = 24000, chirp = 12000;
    for (int i = 0; i < chirp && start + i < length; ++i) {
        const double t = i / 48000.0;
        const double phase = 2.0 * juce::MathConstants<double>::pi * (200.0 * t + 0.5 * 5800.0 / 0.25 * t * t);
        const double taper = 0.5 - 0.5 * std::cos(2.0 * juce::MathConstants<double>::pi * i / chirp);
        for (int c = 0; c < channels; ++c)
            signal.setSample(c, start + i, static_cast<float>(0.3 * taper * std::sin(phase)));
    }
    return signal;
}

// The lag (within 400 samples of around) at which channel 0 of the output
// matches the input best.
int bestMatchLag(const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output, int around) {
    int best = -1;
    double bestValue = -1e300;
    for (int lag = std::max(0, around - 400); lag <= around + 400; ++lag) {
        double sum = 0.0;
        for (int i = 24000; i < 36000 && i + lag < output.getNumSamples(); ++i)
            sum += static_cast<double>(input.getSample(0, i)) * output.getSample(0, i + lag);
        if (sum > bestValue) {
            bestValue = sum;
            best = lag;
        }
    }
    return best;
}

// The lag at which the response to a click at sample 24000 sets in: its
// first sample above a twentieth of its peak.
int onsetLag(const juce::AudioBuffer<float>& output) {
    float peak = 0.0f;
    for (int i = 24000; i < output.getNumSamples(); ++i) peak = std::max(peak, std::abs(output.getSample(0, i)));
    for (int i = 24000; i < output.getNumSamples(); ++i)
        if (std::abs(output.getSample(0, i)) > 0.05f * peak) return i - 24000;
    return -1;
}

}  // namespace

// The latency reported to the host follows every change of mode (bypass,
// 3D, loudspeakers, noise suppression, equaliser, gain control) at every
// engine frame: it is the lag at which the track best matches what goes in,
// and with 3D, for a talker straight ahead, the onset of its response.
TEST(PluginProcessor, ReportedLatencyFollowsEveryMode) {
    struct Mode {
        const char* name;
        std::vector<std::pair<int, int>> controls;
        bool binaural;
    };
    const std::vector<Mode> modes{
        {"defaults", {}, false},
        {"bypass", {{VLM_CONTROL_STEREO_BYPASS_ENABLE, 1}}, false},
        {"noise suppression", {{VLM_CONTROL_ANC_ENABLE, 1}}, false},
        {"equaliser", {{VLM_CONTROL_AUTO_EQ_ENABLE, 1}}, false},
        {"gain control", {{VLM_CONTROL_AGC_ENABLE, 1}}, false},
        {"loudspeakers", {{VLM_CONTROL_DEVICE, VLM_DEVICE_SPEAKER}}, false},
        {"noise suppression on loudspeakers",
         {{VLM_CONTROL_ANC_ENABLE, 1}, {VLM_CONTROL_DEVICE, VLM_DEVICE_SPEAKER}},
         false},
        {"3D", {{VLM_CONTROL_MIXING_3D_ENABLE, 1}}, true},
        {"3D with the equaliser", {{VLM_CONTROL_MIXING_3D_ENABLE, 1}, {VLM_CONTROL_AUTO_EQ_ENABLE, 1}}, true},
    };
    for (int maximumBlock : {480, 512, 960, 1024}) {
        // One processor through every mode: each change must update it.
        Processor processor;
        processor.prepareToPlay(48000.0, maximumBlock);
        ASSERT_TRUE(processor.isEngineReady());
        processor.setSpeakerPosition(0, 0, -100);
        const std::vector<int> controls{VLM_CONTROL_STEREO_BYPASS_ENABLE, VLM_CONTROL_ANC_ENABLE,
                                        VLM_CONTROL_AUTO_EQ_ENABLE,       VLM_CONTROL_AGC_ENABLE,
                                        VLM_CONTROL_MIXING_3D_ENABLE,     VLM_CONTROL_DEVICE};
        for (const auto& mode : modes) {
            SCOPED_TRACE(testing::Message() << "maximum block " << maximumBlock << ", " << mode.name);
            for (int control : controls)
                processor.setAudioControl(control, control == VLM_CONTROL_DEVICE ? VLM_DEVICE_HEADPHONE : 0);
            for (const auto& [control, value] : mode.controls) processor.setAudioControl(control, value);
            const int reported = processor.getLatencySamples();
            EXPECT_EQ(reported, processor.currentLatency());
            // A fresh stretch of silence lets every stage settle on its path.
            runBlocks(processor, juce::AudioBuffer<float>(2, 48000), {maximumBlock});
            if (mode.binaural) {
                juce::AudioBuffer<float> click(2, 48000);
                click.clear();
                click.setSample(0, 24000, 0.25f);
                click.setSample(1, 24000, 0.25f);
                EXPECT_EQ(onsetLag(runBlocks(processor, click, {maximumBlock})), reported);
            } else {
                const auto input = makeChirp(2, 48000);
                EXPECT_EQ(bestMatchLag(input, runBlocks(processor, input, {maximumBlock}), reported), reported);
            }
        }
    }
}

TEST(PluginProcessor, NewEngineReceivesTheStoredControlsInOrder) {
    Processor processor;
    processor.prepareToPlay(48000.0, 480);
    ASSERT_TRUE(processor.isEngineReady());
    // The order a new engine receives the stored controls in; the switches
    // stay off in this test.
    const auto sentOnStart = [](int device, int stereoBypass, int halfSpan, int masterGain) {
        return std::vector<std::string>{named(VLM_CONTROL_ANC_ENABLE, 0),
                                        named(VLM_CONTROL_AGC_ENABLE, 0),
                                        named(VLM_CONTROL_AUTO_EQ_ENABLE, 0),
                                        named(VLM_CONTROL_MIXING_3D_ENABLE, 0),
                                        named(VLM_CONTROL_DEVICE, device),
                                        named(VLM_CONTROL_MIXING_3D_ATTENUATION, 0),
                                        named(VLM_CONTROL_STEREO_BYPASS_ENABLE, stereoBypass),
                                        named(VLM_CONTROL_HALF_SPAN_ANGLE, halfSpan),
                                        named(VLM_CONTROL_MASTER_GAIN, masterGain)};
    };
    EXPECT_EQ(controlsSentAfter(processor.getLogText(), "Adding participants"), sentOnStart(1, 0, 1, 100));

    // Changes survive a restart and come back in the same order.
    processor.setAudioControl(VLM_CONTROL_MASTER_GAIN, 40);
    processor.setAudioControl(VLM_CONTROL_STEREO_BYPASS_ENABLE, 1);
    processor.setAudioControl(VLM_CONTROL_DEVICE, VLM_DEVICE_SPEAKER);
    processor.setAudioControl(VLM_CONTROL_HALF_SPAN_ANGLE, 20);
    processor.setAudioControl(VLM_CONTROL_MUTE_ENABLE, 1);  // not one of the editor's: ignored
    EXPECT_EQ(processor.getStoredControl(VLM_CONTROL_MASTER_GAIN), 40);
    processor.prepareToPlay(48000.0, 960);
    ASSERT_TRUE(processor.isEngineReady());
    EXPECT_EQ(controlsSentAfter(processor.getLogText(), "Adding participants"), sentOnStart(2, 1, 20, 40));
    const juce::String log = processor.getLogText();
    EXPECT_TRUE(log.contains("Preparing to play!\n"));
    EXPECT_TRUE(log.contains("\n960\n"));
    EXPECT_TRUE(log.contains("Using Vlm Version: \nv2.0.0\nmaking room\n"));
}

namespace {

// Accepts every layout, so a test can give the engine a configuration it
// refuses part-way through the start.
struct AnyLayoutProcessor : Processor {
    bool isBusesLayoutSupported(const BusesLayout&) const override { return true; }
};

}  // namespace

// A start that fails after the library exists tears it down again (the leak
// checker of a sanitizer build sees any engine left behind), and the status
// tells the user the effect is off.
TEST(PluginProcessor, FailedStartsLeaveNoEngineBehind) {
    struct Case {
        const char* name;
        juce::AudioChannelSet input;
        juce::AudioChannelSet output;
    };
    const std::vector<Case> cases{
        // Library and room exist when the speaker (no input channels) is refused.
        {"speaker refused", juce::AudioChannelSet::disabled(), juce::AudioChannelSet::stereo()},
        // The library itself refuses three output channels.
        {"library refused", juce::AudioChannelSet::createLCR(), juce::AudioChannelSet::createLCR()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AnyLayoutProcessor processor;
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.input);
        layout.outputBuses.add(c.output);
        ASSERT_TRUE(processor.setBusesLayout(layout));
        processor.prepareToPlay(48000.0, 480);
        EXPECT_FALSE(processor.isEngineReady());
        EXPECT_EQ(processor.getStatusMessage(), Processor::engineDownStatus);
        // Audio passes unchanged while the effect is inactive.
        const int channels = std::max(c.input.size(), c.output.size());
        const auto input = makeSignal(channels, 1000, 3);
        juce::AudioBuffer<float> block(input);
        juce::MidiBuffer midi;
        processor.processBlock(block, midi);
        for (int ch = 0; ch < c.input.size(); ++ch)
            for (int i = 0; i < 1000; ++i) ASSERT_EQ(block.getSample(ch, i), input.getSample(ch, i));
    }
}

TEST(PluginProcessor, DestroyedWhileRunningStopsItsEngine) {
    auto processor = std::make_unique<Processor>();
    processor->prepareToPlay(48000.0, 480);
    ASSERT_TRUE(processor->isEngineReady());
    processor.reset();  // no releaseResources: the destructor stops the engine
    // A later processor starts cleanly in the same process.
    Processor next;
    next.prepareToPlay(48000.0, 480);
    EXPECT_TRUE(next.isEngineReady());
}

// Two live processors share the engine logger. One is destroyed while the
// other's engine logs from an audio thread; the survivor then receives the
// lines, and nothing touches the destroyed one (clean under AddressSanitizer).
TEST(PluginProcessor, ProcessorDestroyedWhileAnotherLogs) {
    Processor survivor;
    survivor.prepareToPlay(48000.0, 480);
    ASSERT_TRUE(survivor.isEngineReady());
    auto temporary = std::make_unique<Processor>();
    temporary->prepareToPlay(48000.0, 480);
    ASSERT_TRUE(temporary->isEngineReady());

    std::atomic<bool> stop{false};
    std::atomic<int> linesAfterDestruction{0};
    std::atomic<bool> destroyed{false};
    std::thread audio([&] {
        const auto input = makeSignal(2, 480, 5);
        juce::MidiBuffer midi;
        int round = 0;
        while (!stop.load()) {
            juce::AudioBuffer<float> block(input);
            survivor.processBlock(block, midi);
            vlm_logger::get_logger()->log(VLM_LOG_WARNING, "audio thread line %d", round++);
            if (destroyed.load()) linesAfterDestruction.fetch_add(1);
        }
    });
    while (survivor.getLogText().indexOf("audio thread line") < 0 &&
           temporary->getLogText().indexOf("audio thread line") < 0) {
        std::this_thread::yield();
    }
    temporary->releaseResources();
    temporary.reset();
    destroyed.store(true);
    while (linesAfterDestruction.load() < 50) std::this_thread::yield();
    stop.store(true);
    audio.join();

    vlm_logger::get_logger()->log(VLM_LOG_WARNING, "after the temporary processor");
    EXPECT_TRUE(survivor.getLogText().contains("after the temporary processor\n"));
    EXPECT_TRUE(survivor.getLogText().contains("audio thread line"));
}

TEST(PluginProcessor, LogTextStaysBounded) {
    Processor processor;
    const std::string line(100, 'x');
    for (int i = 0; i < 5000; ++i) vlm_logger::get_logger()->log(VLM_LOG_ERROR, "%s %d", line.c_str(), i);
    const juce::String log = processor.getLogText();
    EXPECT_LE(log.getNumBytesAsUTF8(), 64u * 1024u);
    EXPECT_TRUE(log.endsWith(juce::String(line) + " 4999\n"));
    EXPECT_FALSE(log.contains(juce::String(line) + " 0\n"));
}
