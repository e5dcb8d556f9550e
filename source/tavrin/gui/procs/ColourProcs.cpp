// Colour conversions for the scripts: sRGB (0..255) to and from Okhsl and Okhsv.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/graphics/ColourSpaces.h"

#include <algorithm>

using QVR::GUI::procArg;

// iKind picks the direction: 0 and 1 turn sRGB into Okhsl or Okhsv, 2 and 3 turn those back.
// Another value adds no results.
void cLuaGGUIWindow::convertColor(int iKind, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
{
    using namespace QVR::Colour;
    const float x = static_cast<float>(procArg(iArguments, 1).asNumber());
    const float y = static_cast<float>(procArg(iArguments, 2).asNumber());
    const float z = static_cast<float>(procArg(iArguments, 3).asNumber());
    if (iKind == 0 || iKind == 1)
    {
        // Okhsl and Okhsv start from channels in 0..1, so 255, 0, 51 becomes 1, 0, 0.2. Input
        // outside 0..255 is not clamped.
        const cRGB rgb{x / 255.0f, y / 255.0f, z / 255.0f};
        const cHSX hsx = iKind == 0 ? srgbToOkhsl(rgb) : srgbToOkhsv(rgb);
        for (float component : {hsx.h, hsx.s, hsx.x})
            oResults.push_back(Lua::LuaValue(component));
    }
    else if (iKind == 2 || iKind == 3)
    {
        const cHSX hsx{x, y, z};
        // A channel of 0.5 is returned as 127.5 and one of 1.2 as 255. With 0.0f as first argument
        // of std::max, a NaN channel ends as 0.
        const cRGB rgb = iKind == 2 ? okhslToSrgb(hsx) : okhsvToSrgb(hsx);
        // Scaled, clamped and not rounded.
        for (float component : {rgb.r, rgb.g, rgb.b})
            oResults.push_back(Lua::LuaValue(std::min(255.0f, std::max(0.0f, component * 255.0f))));
    }
}

namespace QVR::GUI::ProcGroups
{
    void addColourProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        // The handler outlives this call, so it copies iKind but refers to the window, which must
        // exist whenever a handler runs.
        auto kind = [&iWindow](int iKind) {
            return [&iWindow, iKind](const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults) {
                iWindow.convertColor(iKind, iArguments, oResults);
            };
        };
        ioHandlers.add("sRGB_to_OkHSL", kind(0));
        ioHandlers.add("sRGB_to_OkHSV", kind(1));
        ioHandlers.add("OkHSL_to_sRGB", kind(2));
        ioHandlers.add("OkHSV_to_sRGB", kind(3));
    }
}
