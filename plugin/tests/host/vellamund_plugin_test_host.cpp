// A console VST3 host that checks the built plug-in bundle from the outside,
// as a DAW sees it: the module's exports and factory, the identity JUCE's
// scanner reads, audio in irregular block sizes, and (with --gui, under an X
// server) the editor window, a click on its "Bypass" switch read back through
// the audio, and a screenshot for a person to look at.
//
// usage: vellamund_plugin_test_host <bundle.vst3> [--gui <screenshot.png>]
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <dlfcn.h>

#include "pluginterfaces/base/ipluginbase.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

int passed = 0;
int failed = 0;

void check(bool condition, const juce::String& what) {
    if (condition) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s\n", what.toRawUTF8());
    }
}

template <typename T, typename U>
void checkEqual(const T& actual, const U& expected, const juce::String& what) {
    check(actual == expected,
          what + ": got \"" + juce::String(actual) + "\", expected \"" + juce::String(expected) + "\"");
}

// The module file inside the bundle, as a Linux host resolves it.
juce::File moduleFile(const juce::File& bundle) {
    return bundle.getChildFile("Contents")
        .getChildFile("x86_64-linux")
        .getChildFile(bundle.getFileNameWithoutExtension() + ".so");
}

void checkModuleAndFactory(const juce::File& bundle) {
    const juce::File module = moduleFile(bundle);
    check(module.existsAsFile(), "module file exists: " + module.getFullPathName());
    void* handle = dlopen(module.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    check(handle != nullptr, "module loads");
    if (handle == nullptr) return;
    // Linux VST3 modules export ModuleEntry/ModuleExit where Windows ones
    // export InitDll/ExitDll.
    check(dlsym(handle, "GetPluginFactory") != nullptr, "exports GetPluginFactory");
    check(dlsym(handle, "ModuleEntry") != nullptr, "exports ModuleEntry");
    check(dlsym(handle, "ModuleExit") != nullptr, "exports ModuleExit");
    // The engine is linked inside; its C interface must not leak out.
    check(dlsym(handle, "vlm_initialize_library") == nullptr, "engine symbols stay inside the module");

    using EntryProc = bool (*)(void*);
    using ExitProc = bool (*)();
    using FactoryProc = Steinberg::IPluginFactory* (*)();
    auto entry = reinterpret_cast<EntryProc>(dlsym(handle, "ModuleEntry"));
    auto exitModule = reinterpret_cast<ExitProc>(dlsym(handle, "ModuleExit"));
    auto getFactory = reinterpret_cast<FactoryProc>(dlsym(handle, "GetPluginFactory"));
    if (entry == nullptr || exitModule == nullptr || getFactory == nullptr) {
        dlclose(handle);
        return;
    }
    check(entry(handle), "ModuleEntry succeeds");
    Steinberg::IPluginFactory* factory = getFactory();
    check(factory != nullptr, "factory");
    if (factory != nullptr) {
        Steinberg::PFactoryInfo info;
        factory->getFactoryInfo(&info);
        checkEqual(juce::String(info.vendor), juce::String("Vellamund"), "factory vendor");
        checkEqual(juce::String(info.url), juce::String(), "factory url");
        checkEqual(juce::String(info.email), juce::String(), "factory e-mail");
        checkEqual(static_cast<int>(info.flags), 16, "factory flags (Unicode)");
        // JUCE 7.0.5's wrapper lists the component and the controller only.
        checkEqual(static_cast<int>(factory->countClasses()), 2, "class count");

        Steinberg::IPluginFactory2* factory2 = nullptr;
        factory->queryInterface(Steinberg::IPluginFactory2::iid, reinterpret_cast<void**>(&factory2));
        check(factory2 != nullptr, "factory has class info 2");
        struct ExpectedClass {
            const char* category;
            Steinberg::uint32 word2;
        };
        const ExpectedClass expected[] = {{"Audio Module Class", 0x9182FAEB},
                                          {"Component Controller Class", 0x1234ABCD}};
        for (int i = 0; factory2 != nullptr && i < 2; ++i) {
            Steinberg::PClassInfo2 classInfo;
            factory2->getClassInfo2(i, &classInfo);
            const juce::String which = "class " + juce::String(i) + " ";
            checkEqual(juce::String(classInfo.category), juce::String(expected[i].category), which + "category");
            checkEqual(juce::String(classInfo.name), juce::String("Vellamund Demo Plugin"), which + "name");
            checkEqual(juce::String(classInfo.subCategories), juce::String("Fx"), which + "sub-categories");
            checkEqual(juce::String(classInfo.vendor), juce::String("Vellamund"), which + "vendor");
            checkEqual(juce::String(classInfo.version), juce::String("2.2.0.0"), which + "version");
            checkEqual(juce::String(classInfo.sdkVersion), juce::String("VST 3.7.8"), which + "SDK version");
            checkEqual(static_cast<long long>(classInfo.cardinality), 0x7FFFFFFFLL, which + "cardinality");
            checkEqual(static_cast<int>(classInfo.classFlags), 0, which + "class flags");
            // Outside Windows the SDK lays the four words out big-endian.
            const unsigned char words[16] = {0xAB,
                                             0xCD,
                                             0xEF,
                                             0x01,
                                             static_cast<unsigned char>(expected[i].word2 >> 24),
                                             static_cast<unsigned char>(expected[i].word2 >> 16),
                                             static_cast<unsigned char>(expected[i].word2 >> 8),
                                             static_cast<unsigned char>(expected[i].word2),
                                             'V',
                                             'e',
                                             'l',
                                             'l',
                                             'D',
                                             'e',
                                             'm',
                                             '0'};
            check(std::memcmp(classInfo.cid, words, 16) == 0, which + "class identifier");
        }
        if (factory2 != nullptr) factory2->release();
        factory->release();
    }
    check(exitModule(), "ModuleExit succeeds");
    dlclose(handle);
}

// A quiet stereo test signal: different noise on each channel, far below
// any limiter ceiling.
juce::AudioBuffer<float> makeSignal(int length) {
    juce::AudioBuffer<float> signal(2, length);
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> noise(-0.1f, 0.1f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < length; ++i) signal.setSample(c, i, noise(random));
    return signal;
}

// Runs the signal through the plug-in in blocks of the given sizes, cycled.
juce::AudioBuffer<float> process(juce::AudioPluginInstance& plugin, const juce::AudioBuffer<float>& input,
                                 const std::vector<int>& blockSizes) {
    juce::AudioBuffer<float> output(2, input.getNumSamples());
    juce::MidiBuffer midi;
    int position = 0;
    for (std::size_t b = 0; position < input.getNumSamples(); ++b) {
        const int n = std::min(blockSizes[b % blockSizes.size()], input.getNumSamples() - position);
        juce::AudioBuffer<float> block(2, n);
        for (int c = 0; c < 2; ++c) block.copyFrom(c, 0, input, c, position, n);
        plugin.processBlock(block, midi);
        for (int c = 0; c < 2; ++c) output.copyFrom(c, position, block, c, 0, n);
        position += n;
    }
    return output;
}

// The largest difference between output[i + delay] and input[i] over
// [from, to), both channels.
float delayedError(const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output, int delay, int from,
                   int to) {
    float worst = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int i = from; i < to && i + delay < output.getNumSamples(); ++i)
            worst = std::max(worst, std::abs(output.getSample(c, i + delay) - input.getSample(c, i)));
    return worst;
}

// The lag in [first, last] at which the output best matches the input.
int bestLag(const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output, int first, int last,
            int from, int to) {
    int best = first;
    float bestError = 1e9f;
    for (int lag = first; lag <= last; ++lag) {
        const float error = delayedError(input, output, lag, from, to);
        if (error < bestError) {
            bestError = error;
            best = lag;
        }
    }
    return best;
}

// The plug-in announces a new latency from its own message thread; the host
// picks it up on its message loop, as a host's event loop would.
int settledLatency(juce::AudioPluginInstance& plugin, int expected) {
    for (int waited = 0; waited < 3000 && plugin.getLatencySamples() != expected; waited += 20)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    return plugin.getLatencySamples();
}

juce::Image grabScreen(juce::Rectangle<int> area) {
    juce::Image image(juce::Image::RGB, area.getWidth(), area.getHeight(), true);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return image;
    XImage* grabbed =
        XGetImage(display, DefaultRootWindow(display), area.getX(), area.getY(), static_cast<unsigned>(area.getWidth()),
                  static_cast<unsigned>(area.getHeight()), AllPlanes, ZPixmap);
    if (grabbed != nullptr) {
        for (int y = 0; y < area.getHeight(); ++y) {
            for (int x = 0; x < area.getWidth(); ++x) {
                const unsigned long pixel = XGetPixel(grabbed, x, y);
                image.setPixelAt(x, y,
                                 juce::Colour(static_cast<juce::uint8>((pixel >> 16) & 0xff),
                                              static_cast<juce::uint8>((pixel >> 8) & 0xff),
                                              static_cast<juce::uint8>(pixel & 0xff)));
            }
        }
        XDestroyImage(grabbed);
    }
    XCloseDisplay(display);
    return image;
}

void click(juce::Point<int> screenPoint) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    XTestFakeMotionEvent(display, -1, screenPoint.x, screenPoint.y, 0);
    XFlush(display);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
    XTestFakeButtonEvent(display, 1, True, 0);
    XFlush(display);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
    XCloseDisplay(display);
}

// A bare Xvfb has no window manager, so some window-manager atoms do not
// exist and setting them fails; Xlib's default handler would end the process.
// JUCE installs a tolerant handler, but each JUCE copy in the process (the
// host's and the plug-in's) restores the previous one when it shuts down.
int ignoredXErrors = 0;
int tolerateXErrors(Display*, XErrorEvent*) {
    ++ignoredXErrors;
    return 0;
}

struct PanelRect {
    const char* name;
    juce::Rectangle<int> bounds;
};

void checkEditor(juce::AudioPluginInstance& plugin, const juce::File& screenshot, const juce::AudioBuffer<float>& input,
                 const std::vector<int>& blockSizes, int frame) {
    XSetErrorHandler(tolerateXErrors);
    std::unique_ptr<juce::AudioProcessorEditor> editor(plugin.createEditorIfNeeded());
    check(editor != nullptr, "editor opens");
    if (editor == nullptr) return;
    checkEqual(editor->getWidth(), 400, "editor width");
    checkEqual(editor->getHeight(), 450, "editor height");
    editor->setTopLeftPosition(40, 40);
    editor->addToDesktop(0);
    editor->setVisible(true);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(1500);
    const auto origin = editor->getScreenPosition();

    // The six panels, by their grey fill: inside at both corners, and the
    // window background just outside.
    const juce::Image before = grabScreen({origin.x, origin.y, 400, 450});
    const PanelRect panels[] = {{"panel 1", {2, 32, 99, 46}},    {"panel 2", {105, 32, 99, 46}},
                                {"panel 3", {208, 32, 100, 46}}, {"panel 4", {2, 82, 306, 276}},
                                {"panel 5", {2, 362, 306, 66}},  {"panel 6", {312, 32, 86, 396}}};
    const juce::Colour grey(0xff555555);
    for (const auto& panel : panels) {
        const auto& r = panel.bounds;
        check(before.getPixelAt(r.getX(), r.getY()) == grey, juce::String(panel.name) + " top-left inside");
        check(before.getPixelAt(r.getRight() - 1, r.getBottom() - 1) == grey,
              juce::String(panel.name) + " bottom-right inside");
        check(before.getPixelAt(r.getX() - 1, r.getY()) != grey, juce::String(panel.name) + " left edge");
        check(before.getPixelAt(r.getX(), r.getY() - 1) != grey, juce::String(panel.name) + " top edge");
        check(before.getPixelAt(r.getRight(), r.getBottom() - 1) != grey, juce::String(panel.name) + " right edge");
        check(before.getPixelAt(r.getX(), r.getBottom()) != grey, juce::String(panel.name) + " bottom edge");
    }
    // The lime thumbs: position sliders at 0 (their middle), master gain at
    // 100 (the top of its track).
    const auto isThumb = [](juce::Colour c) { return c.getGreen() > 150 && c.getRed() < 120 && c.getBlue() < 120; };
    check(isThumb(before.getPixelAt(35 + 16, 230)), "slider 1 thumb");
    check(isThumb(before.getPixelAt(138 + 16, 230)), "slider 2 thumb");
    check(isThumb(before.getPixelAt(241 + 17, 230)), "slider 3 thumb");
    check(isThumb(before.getPixelAt(355, 100)), "slider 5 thumb");

    // With default controls the listener's output goes through the limiter.
    const auto defaultOut = process(plugin, input, blockSizes);
    const int defaultLag = bestLag(input, defaultOut, frame, frame + 64, 2 * frame, input.getNumSamples() - 2 * frame);
    std::printf("delay with default controls: %d samples\n", defaultLag);

    // Click "Bypass" (switch 7 at 315, 35, 80, 40) and read the engine's
    // control back through the audio: bypass skips every output stage, so
    // the track becomes the input delayed by exactly one engine frame.
    click(origin + juce::Point<int>(330, 55));
    juce::MessageManager::getInstance()->runDispatchLoopUntil(800);
    const juce::Image after = grabScreen({origin.x, origin.y, 400, 450});
    int changed = 0;
    for (int y = 35; y < 75; ++y)
        for (int x = 315; x < 395; ++x) changed += before.getPixelAt(x, y) != after.getPixelAt(x, y) ? 1 : 0;
    check(changed > 10, "the Bypass switch shows its new state");

    const auto bypassOut = process(plugin, input, blockSizes);
    const float bypassError = delayedError(input, bypassOut, frame, 2 * frame, input.getNumSamples() - frame);
    check(bypassError < 1e-6f,
          "after the click the output is the input delayed by one frame (error " + juce::String(bypassError) + ")");
    check(defaultLag != frame ||
              delayedError(input, defaultOut, frame, 2 * frame, input.getNumSamples() - frame) > 1e-6f,
          "before the click the output stages were active");

    juce::FileOutputStream out(screenshot);
    if (out.openedOk()) {
        out.setPosition(0);
        out.truncate();
        juce::PNGImageFormat().writeImageToStream(after, out);
        std::printf("screenshot: %s\n", screenshot.getFullPathName().toRawUTF8());
    }
    check(screenshot.existsAsFile(), "screenshot written");
    editor->removeFromDesktop();
    plugin.editorBeingDeleted(editor.get());
}

int run(const juce::File& bundle, bool withGui, const juce::File& screenshot) {
    checkModuleAndFactory(bundle);

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, bundle.getFullPathName());
    checkEqual(found.size(), 1, "plug-ins in the bundle");
    if (found.isEmpty()) return 1;
    const juce::PluginDescription& description = *found[0];
    checkEqual(description.name, juce::String("Vellamund Demo Plugin"), "name");
    checkEqual(description.manufacturerName, juce::String("Vellamund"), "vendor");
    checkEqual(description.category, juce::String("Fx"), "category");
    checkEqual(description.version, juce::String("2.2.0.0"), "version");
    check(!description.isInstrument, "an effect, not an instrument");
    checkEqual(description.numInputChannels, 2, "input channels");
    checkEqual(description.numOutputChannels, 2, "output channels");

    const int maximumBlock = 480;
    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> plugin =
        format.createInstanceFromDescription(description, 48000.0, maximumBlock, error);
    check(plugin != nullptr, "instance: " + error);
    if (plugin == nullptr) return 1;
    checkEqual(plugin->getName(), juce::String("Vellamund Demo Plugin"), "instance name");
    check(!plugin->acceptsMidi() && !plugin->producesMidi(), "no MIDI");

    plugin->setPlayConfigDetails(2, 2, 48000.0, maximumBlock);
    plugin->prepareToPlay(48000.0, maximumBlock);
    const int frame = 480;  // the smallest engine frame not below 480
    const std::vector<int> blockSizes{100, 480, 17, 300, 63, 1, 480, 256, 479};
    const auto input = makeSignal(48000);

    // A plug-in that started its engine replaces the track with the
    // rendering, one frame late: the first frame is silence.
    const auto firstOut = process(*plugin, input, blockSizes);
    float leading = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frame; ++i) leading = std::max(leading, std::abs(firstOut.getSample(c, i)));
    check(leading == 0.0f, "the first engine frame of output is silence");
    const int lag = bestLag(input, firstOut, frame, frame + 2048, 2 * frame, input.getNumSamples() - 4096);
    check(lag >= frame, "output delayed by at least one engine frame (" + juce::String(lag) + ")");
    // Far below the ceiling the default output stages keep the level.
    const float matchError = delayedError(input, firstOut, lag, 2 * frame, input.getNumSamples() - 2 * frame);
    check(matchError < 0.02f, "output matches the delayed input (error " + juce::String(matchError) + ")");
    // The host learns that delay, so it can line the track up with others.
    const int reported = settledLatency(*plugin, lag);
    std::printf("delay %d samples, reported latency %d samples\n", lag, reported);
    checkEqual(reported, lag, "reported latency is the measured delay");

    // Longer host blocks: a longer engine frame, and the report follows.
    {
        const int longMaximum = 1024, longFrame = 1024;
        plugin->releaseResources();
        plugin->setPlayConfigDetails(2, 2, 48000.0, longMaximum);
        plugin->prepareToPlay(48000.0, longMaximum);
        const std::vector<int> longBlocks{1024, 1, 1000, 77, 512};
        const auto longOut = process(*plugin, input, longBlocks);
        const int longLag =
            bestLag(input, longOut, longFrame, longFrame + 2048, 2 * longFrame, input.getNumSamples() - 4096);
        const int longReported = settledLatency(*plugin, longLag);
        std::printf("at %d-sample blocks: delay %d samples, reported latency %d samples\n", longMaximum, longLag,
                    longReported);
        checkEqual(longReported, longLag, "reported latency follows the engine frame");
        plugin->releaseResources();
        plugin->setPlayConfigDetails(2, 2, 48000.0, maximumBlock);
        plugin->prepareToPlay(48000.0, maximumBlock);
    }

    if (withGui) checkEditor(*plugin, screenshot, input, blockSizes, frame);

    plugin->releaseResources();
    plugin.reset();
    if (ignoredXErrors > 0) std::printf("%d X errors ignored (no window manager)\n", ignoredXErrors);
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <bundle.vst3> [--gui <screenshot.png>]\n", argv[0]);
        return 2;
    }
    const juce::File bundle(juce::File::getCurrentWorkingDirectory().getChildFile(argv[1]));
    const bool withGui = argc >= 4 && std::strcmp(argv[2], "--gui") == 0;
    const juce::File screenshot =
        withGui ? juce::File::getCurrentWorkingDirectory().getChildFile(argv[3]) : juce::File();
    juce::ScopedJuceInitialiser_GUI gui;
    return run(bundle, withGui, screenshot);
}
