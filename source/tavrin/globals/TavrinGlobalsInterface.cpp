/*
 * Hands out one shared services object, built on demand and remembered only weakly, so it ends
 * with its last holder.
 */
#include "TavrinGlobalsInterface.h"

#include <mutex>

namespace
{
    std::mutex& globalsMutex()
    {
        static std::mutex sMutex;
        return sMutex;
    }
    tTavrinGlobalsFactory gFactory;
    std::weak_ptr<iTavrinGlobals> gLiving;
}

std::shared_ptr<iTavrinGlobals> getTavrinGlobals()
{
    std::lock_guard<std::mutex> lock(globalsMutex());
    if (std::shared_ptr<iTavrinGlobals> living = gLiving.lock())
        return living;
    if (!gFactory)
        return {};
    // The mutex is not recursive, so the factory must not call getTavrinGlobals() itself.
    std::shared_ptr<iTavrinGlobals> made = gFactory();
    gLiving = made;
    return made;
}

tTavrinGlobalsFactory setTavrinGlobalsFactory(tTavrinGlobalsFactory iFactory)
{
    std::lock_guard<std::mutex> lock(globalsMutex());
    tTavrinGlobalsFactory previous = std::move(gFactory);
    gFactory = std::move(iFactory);
    // Without this, a living object of the previous factory would still be handed out.
    gLiving.reset();
    return previous;
}

void resetTavrinGlobals()
{
    std::lock_guard<std::mutex> lock(globalsMutex());
    gLiving.reset();
}
