#pragma once
#include <juce_core/juce_core.h>

/*  A fresh HOME folder for one test, removed again when the test ends. The bridge keeps its data in
    HOME/.config/Vellumark Bridge and finds user plug-ins in HOME/.vst3. Test thread only. */
class TempHome
{
public:
    TempHome();
    ~TempHome();

    const juce::File& path() const { return folder; }
    juce::File dataFolder() const;
    juce::File logFile() const;
    juce::File vst3Folder() const;

    /** Links a built plug-in bundle into HOME/.vst3. */
    void installPlugin (const juce::File& bundle) const;
    /** Our instrument, effect, fragile-engine, note meter and play head probe fixtures (the slow, crashing
        and hostile ones only where a test installs them itself). */
    void installFixturePlugins() const;

private:
    juce::File folder;
};
