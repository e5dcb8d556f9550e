#pragma once
// Making engine instances, and the seam through which the instance obtains its audio engine and its
// GUI owner (the libraries' own creators unless replaced).

#include "tavrin/interfaces/AudioEngineInterface.h"
#include "tavrin/interfaces/GGUIInterface.h"

#include <functional>
#include <memory>

namespace PlugWrap
{
    struct iHost;
    struct iPlug;
}

// A new, booted engine instance that sees iHost as its host; the caller owns it. A failed boot is
// shown as an alert and still gives an instance; errors of the construction itself pass on.
PlugWrap::iPlug* createPlugInstance(PlugWrap::iHost* iHost);

struct cEngineCreators
{
    std::function<std::unique_ptr<iAudioEngine>()> fAudioEngine;
    std::function<std::unique_ptr<iGGUI>()> fGUI;
};

// Replaces the creators instances use from now on; an empty member selects the library's own
// (AudioEngine_createInstance, GGUI_createInstance). Returns the previous ones.
cEngineCreators setEngineCreators(cEngineCreators iCreators);
std::unique_ptr<iAudioEngine> createAudioEngine();
std::unique_ptr<iGGUI> createGGUI();
