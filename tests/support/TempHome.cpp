/*
 * Makes a uniquely named folder under /tmp, derives the paths below it and links plug-in bundles
 * into it. The path methods only compute names and create nothing.
 */
#include "TempHome.h"
#include "FixturePaths.h"
#include <unistd.h>

TempHome::TempHome()
{
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/vb-home-XXXXXX";
    folder = juce::File (juce::String (::mkdtemp (pattern)));
}

TempHome::~TempHome()
{
    // False means symbolic links are not followed: the links to the bundles go, the bundles
    // themselves stay.
    folder.deleteRecursively (false);
}

juce::File TempHome::dataFolder() const { return folder.getChildFile (".config/Vellumark Bridge"); }
juce::File TempHome::logFile() const    { return dataFolder().getChildFile ("bridge.log"); }
juce::File TempHome::vst3Folder() const { return folder.getChildFile (".vst3"); }

void TempHome::installPlugin (const juce::File& bundle) const
{
    // The link needs its parent folder; true replaces an earlier link of that name.
    vst3Folder().createDirectory();
    bundle.createSymbolicLink (vst3Folder().getChildFile (bundle.getFileName()), true);
}

void TempHome::installFixturePlugins() const
{
    for (const auto* bundle : { vb::fixtures::synthBundle, vb::fixtures::delayBundle, vb::fixtures::fragileBundle,
                                vb::fixtures::noteMeterBundle, vb::fixtures::playHeadProbeBundle })
        installPlugin (juce::File (bundle));
}
