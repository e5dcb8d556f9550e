/*
 * Turns a type name into a new plug in two steps: a map gives the name's position in a constant
 * table, and the creator function stored there makes the object. Small templates bake a filter
 * type, mode or algorithm into functions without parameters, so every creator fits one pointer
 * type. The map and the list of names are both derived from the table on first use.
 */
#include "PlugFactory.h"

#include "BiQuadPlug.h"
#include "DelayPlug.h"
#include "GainPlugs.h"
#include "MagicDistortionPlug.h"
#include "ModernCompPlug.h"
#include "OnePolePlug.h"
#include "PanWidthPlug.h"
#include "ReverbPlug.h"
#include "SaturatingLimiterPlug.h"
#include "SingleBandDistortionPlug.h"
#include "TapeSatPlug.h"

#include <map>

namespace
{
    typedef std::shared_ptr<iAEPlug> (*tPlugCreator)();

    // The type is a template argument, so "lp12" and "hp12" get separate functions around one
    // class.
    template <int kType>
    std::shared_ptr<iAEPlug> makeBiQuad()
    {
        return std::make_shared<cAEBiQuadPlug>(kType);
    }
    template <int kMode>
    std::shared_ptr<iAEPlug> makeOnePole()
    {
        return std::make_shared<cAELHP6Plug>(kMode);
    }

    template <int kAlgorithm>
    std::shared_ptr<iAEPlug> makeReverb()
    {
        return std::make_shared<PSPVerbPlugIn>(kAlgorithm);
    }
    template <typename tPlug>
    std::shared_ptr<iAEPlug> makePlug()
    {
        return std::make_shared<tPlug>();
    }

    struct cPlugEntry
    {
        const char* fName;
        tPlugCreator fCreate;  // null: not built yet
    };

    // The position in this table is the key of the name map.
    const cPlugEntry kPlugTable[] = {
        {"gain", &makePlug<cAEGainPlug>},
        {"qzgain", &makePlug<cAEQZGainPlug>},
        {"delay", &makePlug<cAEDelayPlug>},
        {"panWidth", &makePlug<cAEPanWidthPlug>},
        {"lp6", &makeOnePole<cAELHP6Plug::eMode_LowPass>},
        {"hp6", &makeOnePole<cAELHP6Plug::eMode_HighPass>},
        {"lp12", &makeBiQuad<cAEBiQuadPlug::eType_LowPass>},
        {"bp12", &makeBiQuad<cAEBiQuadPlug::eType_BandPass>},
        {"hp12", &makeBiQuad<cAEBiQuadPlug::eType_HighPass>},
        {"notch12", &makeBiQuad<cAEBiQuadPlug::eType_Notch>},
        {"lpShelf", &makeBiQuad<cAEBiQuadPlug::eType_LowShelf>},
        {"hpShelf", &makeBiQuad<cAEBiQuadPlug::eType_HighShelf>},
        {"bpPeak", &makeBiQuad<cAEBiQuadPlug::eType_Peak>},
        {"satLimit", &makePlug<cAESaturatingLimiter>},
        {"distort", &makePlug<cAESingleBandDistortion>},
        {"modernSoftComp", &makePlug<ModernCompPlugIn>},
        {"tapeSat", &makePlug<TapeSatPlugIn>},
        {"roomVerb", &makeReverb<PSPVerbPlugIn::eAlgorithm_Room>},
        {"hallVerb", &makeReverb<PSPVerbPlugIn::eAlgorithm_Hall>},
        {"plateVerb", &makeReverb<PSPVerbPlugIn::eAlgorithm_Plate>},
        {"ambienceVerb", &makeReverb<PSPVerbPlugIn::eAlgorithm_Ambience>},
        {"magicDistort", &makePlug<cAEMagicDistortion>},
    };
    constexpr int kPlugCount = sizeof(kPlugTable) / sizeof(kPlugTable[0]);
    // A row added or removed stops the build until this count is changed too.
    static_assert(kPlugCount == 22, "the plug vocabulary has 22 type names");

    // Function-local: graphs may be built on more than one thread, and the first call fills it.
    const std::map<std::string, int>& nameMap()
    {
        // The language runs this initializer once even when threads arrive together; afterwards
        // the map is only read.
        static const std::map<std::string, int> sMap = [] {
            std::map<std::string, int> map;
            // emplace keeps the first entry of a repeated name, so a second row with that name
            // could not be reached by createAEPlug.
            for (int i = 0; i < kPlugCount; ++i)
                map.emplace(kPlugTable[i].fName, i);
            return map;
        }();
        return sMap;
    }
}

// For "lp12" the map gives 6, and entry 6 makes a low-pass biquad. Each successful call makes a
// separate object.
std::shared_ptr<iAEPlug> createAEPlug(const std::string& iName)
{
    const std::map<std::string, int>& map = nameMap();
    const auto found = map.find(iName);
    // The end test must come first, since found->second may not be read at the end. Callers have
    // to check for the empty pointer.
    if (found == map.end() || kPlugTable[found->second].fCreate == nullptr)
        return std::shared_ptr<iAEPlug>();
    return kPlugTable[found->second].fCreate();
}

const std::vector<std::string>& plugTypeNames()
{
    // Built once and returned by reference, so callers need no copy.
    static const std::vector<std::string> sNames = [] {
        std::vector<std::string> names;
        for (const cPlugEntry& entry : kPlugTable)
            names.emplace_back(entry.fName);
        return names;
    }();
    return sNames;
}
