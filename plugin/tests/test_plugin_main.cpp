// One JUCE GUI context for the whole run: components, images and fonts need
// it, and it must be created on the thread that runs the tests.
#include <gtest/gtest.h>

#include <juce_gui_basics/juce_gui_basics.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    juce::ScopedJuceInitialiser_GUI gui;
    return RUN_ALL_TESTS();
}
