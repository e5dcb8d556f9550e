/*
 * Builds engine instances and supplies their audio engine and GUI owner through replaceable
 * creators, shared behind one mutex. createAudioEngine and createGGUI work on a copy of the
 * creators, so the lock is already released when a creator runs.
 */
#include "TavrinInstanceFactory.h"

#include "TavrinInstance.h"

#include <mutex>

namespace
{
    std::mutex gCreatorsMutex;
    cEngineCreators gCreators;

    cEngineCreators currentCreators()
    {
        std::lock_guard<std::mutex> hold(gCreatorsMutex);
        return gCreators;
    }
}

PlugWrap::iPlug* createPlugInstance(PlugWrap::iHost* iHost)
{
    // unique_ptr frees the memory when the constructor throws.
    auto instance = std::make_unique<cTavrinInstance>(iHost);
    return instance.release();
}

cEngineCreators setEngineCreators(cEngineCreators iCreators)
{
    std::lock_guard<std::mutex> hold(gCreatorsMutex);
    // After the swap the by-value argument holds the previous creators.
    std::swap(gCreators, iCreators);
    return iCreators;
}

std::unique_ptr<iAudioEngine> createAudioEngine()
{
    const cEngineCreators creators = currentCreators();
    return creators.fAudioEngine ? creators.fAudioEngine() : AudioEngine_createInstance();
}

std::unique_ptr<iGGUI> createGGUI()
{
    const cEngineCreators creators = currentCreators();
    return creators.fGUI ? creators.fGUI() : GGUI_createInstance();
}
