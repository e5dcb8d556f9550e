#pragma once
// The audio buses the engine offers, read once per process from the app domain's layout file
// ("BusesLayoutStandalone.lua", else "BusesLayout.lua").

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Lua
{
    class LuaValue;
}

class cBusSpec
{
public:
    std::string fName;
    bool fActivatedByDefault = false;
    bool fCanBeDisabled = false;  // the bus may be given 0 channels
    int32_t fMinChannels = 0;
    int32_t fMaxChannels = 0;
};

class cBusLayout
{
public:
    // iLayout: a table with "in" and "out", each a list of {name, channel spec, activated, may be
    // disabled}. A missing key throws std::out_of_range, a value of the wrong type TypeMismatchError.
    explicit cBusLayout(const Lua::LuaValue& iLayout);
    cBusLayout() = default;

    std::vector<cBusSpec> fInputs;
    std::vector<cBusSpec> fOutputs;
    int32_t fTotalInputChannels = 0;  // sums of the buses' maximum channel counts
    int32_t fTotalOutputChannels = 0;
};

typedef std::vector<cBusLayout> tBusLayouts;

// The process-wide list, built from the layout file at the first call and never rebuilt. A failed
// build leaves nothing cached, so the next call tries again.
std::shared_ptr<const tBusLayouts> getBusLayouts();

// Channel counts of a channel spec: "stereo", "mono", "any" or text holding "<min>-<max>".
// Throws std::runtime_error naming the bus for any other text.
void parseBusChannelSpec(const std::string& iBusName, const std::string& iSpec, int32_t& oMin, int32_t& oMax);
