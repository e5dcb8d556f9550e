/*
 * Turns entries of a script's argument list into C++ values and finds the drawers and samples that
 * belong to the window. The readers take positions that count the procedure's name as element 0.
 * The two integer checks work on the 64-bit value and throw before narrowing it. The limit on
 * point counts also keeps the byte size that writeFloatArray computes within an int. Drawers and
 * sample slots live in the window's state, so what one call creates or reloads is there for the
 * next.
 */
#include "MediaProcSupport.h"

#include "tavrin/gui/draw/CompositeDrawState.h"
#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "tavrin/gui/window/WindowMediaData.h"
#include "platform/common/Exceptions.h"
#include "tavrin/services/UserResourceLoaders.h"

#include <limits>
#include <stdexcept>

namespace QVR::GUI::Media
{
    // No copy is made: the reference must not be kept longer than the argument list.
    const std::string& textArg(const Lua::LuaValueList& iArguments, size_t iPosition)
    {
        return procArg(iArguments, iPosition).asString();
    }

    int32_t intArg(const char* iProc, const Lua::LuaValueList& iArguments, size_t iPosition)
    {
        const int64_t value = procArg(iArguments, iPosition).asInteger();
        if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
            THROW(std::invalid_argument(std::string(iProc) + ": argument " + std::to_string(iPosition) +
                                        " is outside the 32-bit range"));
        return int32_t(value);
    }

    bool flagArg(const Lua::LuaValueList& iArguments, size_t iPosition)
    {
        return procArg(iArguments, iPosition).asBoolean();
    }

    float floatArg(const Lua::LuaValueList& iArguments, size_t iPosition)
    {
        return float(procArg(iArguments, iPosition).asNumber());
    }

    std::string withTQACExtension(const std::string& iPath)
    {
        const size_t slash = iPath.find_last_of('/');
        const size_t dot = iPath.rfind('.');
        // A dot counts only after the last slash: "kit/snare.wav" becomes "kit/snare.tqac", but
        // "kit.v2/snare" has its dot in the folder and becomes "kit.v2/snare.tqac".
        const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
        return (hasExtension ? iPath.substr(0, dot) : iPath) + ".tqac";
    }

    void writeFloatArray(const Model::tStore& iStore, int iId, const std::vector<float>& iValues)
    {
        if (iId == -1)
            return;
        // data() of an empty vector may be null, so the empty case passes a real pointer with
        // length 0.
        if (iValues.empty())
            iStore->setString(iId, "", 0);
        else
            iStore->setString(iId, iValues.data(), int(iValues.size() * sizeof(float)));
    }

    int32_t checkedPointCount(const char* iProc, int64_t iCount)
    {
        // 2147483647 / 4 gives 536870911 points, whose 2147483644 bytes still fit an int.
        constexpr int64_t kMaxPoints = std::numeric_limits<int32_t>::max() / int64_t(sizeof(float));
        if (iCount < 0 || iCount > kMaxPoints)
            THROW(std::invalid_argument(std::string(iProc) + ": point count " + std::to_string(iCount) +
                                        " is outside 0.." + std::to_string(kMaxPoints)));
        return int32_t(iCount);
    }

    cWaveFormDrawer& drawerFor(cLuaGGUIWindow& ioWindow, int iId)
    {
        // A reference into the map: an unknown id first gets an empty entry, and the assignment
        // below fills that entry itself.
        std::shared_ptr<cWaveFormDrawer>& drawer = ioWindow.getCompositeState().fWaveFormDrawers[iId];
        if (!drawer)
            drawer = std::make_shared<cWaveFormDrawer>();
        return *drawer;
    }

    std::shared_ptr<cTavrinSampleData> slotSample(cLuaGGUIWindow& ioWindow, const char* iProc, int64_t iIndex,
                                                  bool iReload)
    {
        std::vector<cSampleSlot>& slots = ioWindow.getMediaData().fSlots;
        // Checked while still signed; cast first, -1 would become a huge index. With no slots,
        // every index is refused.
        if (iIndex < 0 || iIndex >= int64_t(slots.size()))
            THROW(std::invalid_argument(std::string(iProc) + ": no sample slot " + std::to_string(iIndex) + " (" +
                                        std::to_string(slots.size()) + " slots)"));
        cSampleSlot& slot = slots[size_t(iIndex)];
        // Set before get(), so that the request below already sees the flag.
        if (iReload)
            slot.fResource.fReload = true;
        // The cast gives null both for a missing resource and for one of another type, so both end
        // in the same error.
        std::shared_ptr<cTavrinSampleData> sample = std::dynamic_pointer_cast<cTavrinSampleData>(slot.fResource.get());
        if (!sample)
            THROW(std::runtime_error(std::string(iProc) + ": could not load the sample " + slot.fDomain + "," +
                                     slot.fPath));
        return sample;
    }
}
