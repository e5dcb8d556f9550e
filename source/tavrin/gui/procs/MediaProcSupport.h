#pragma once
// Helpers the media procedure groups share: argument counts, the ".tqac" stand-in of a missing
// sample file, float arrays in Model strings, the window's waveform drawers and sample slots.

#include "tavrin/gui/draw/WaveFormDrawer.h"
#include "platform/common/Model.h"
#include "tavrin/lua/LuaValue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class cLuaGGUIWindow;
class cTavrinSampleData;

namespace QVR::GUI::Media
{
    // Arguments after the procedure's name (element 0 of the list).
    inline size_t argumentCount(const Lua::LuaValueList& iArguments)
    {
        return iArguments.empty() ? 0 : iArguments.size() - 1;
    }
    // Optional trailing arguments are read only when the call has that many.
    inline bool hasArgument(const Lua::LuaValueList& iArguments, size_t iPosition)
    {
        return argumentCount(iArguments) >= iPosition;
    }

    const std::string& textArg(const Lua::LuaValueList& iArguments, size_t iPosition);
    // Truncated toward zero; outside the 32-bit range it is an argument error.
    int32_t intArg(const char* iProc, const Lua::LuaValueList& iArguments, size_t iPosition);
    bool flagArg(const Lua::LuaValueList& iArguments, size_t iPosition);
    float floatArg(const Lua::LuaValueList& iArguments, size_t iPosition);

    // The path with its file name's extension replaced by ".tqac" (appended without one).
    std::string withTQACExtension(const std::string& iPath);

    // 4 bytes per value, no header; an empty list clears the object. Id -1 writes nothing.
    void writeFloatArray(const Model::tStore& iStore, int iId, const std::vector<float>& iValues);

    // A point or peak count from a script: negative counts, and counts whose float array the
    // Model could not hold, are argument errors.
    int32_t checkedPointCount(const char* iProc, int64_t iCount);

    // The drawer of a Model object id, made with the defaults on first use.
    cWaveFormDrawer& drawerFor(cLuaGGUIWindow& ioWindow, int iId);

    // The sample of a slot, loaded through the cache (again with iReload). An index outside the
    // slots is an argument error naming the procedure.
    std::shared_ptr<cTavrinSampleData> slotSample(cLuaGGUIWindow& ioWindow, const char* iProc, int64_t iIndex,
                                                  bool iReload);
}
