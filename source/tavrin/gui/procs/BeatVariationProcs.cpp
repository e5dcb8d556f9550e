// The beat generator's procedures over the variational beat model: its metadata, decoding a latent
// vector and varying a pair of patterns. Patterns cross as Lua tables: lane name -> step values.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WindowModelCaches.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/Exceptions.h"

#include <stdexcept>

using QVR::GUI::procArg;

namespace
{
    // Runs the variational beat model for scripts, turning Lua tables into float vectors and the
    // model's output back into tables. Arguments are read first; then the window's beat model
    // mutex is taken, the model is fetched from the window's caches, and the lock is held until
    // the result is built. Models are fetched under a tag together with the domain, encoder and
    // decoder texts. beatVariation uses the tags "A" and "B" for its two patterns, the info
    // procedure uses "A", and beatDecode lets the script choose.
    typedef Lua::LuaValueList tArgs;

    using QVR::GUI::textArg;
    // Position 0 is not a script argument, so a list of size n carries n - 1 of them: position 7
    // exists once the size is at least 8.
    bool has(const tArgs& iArguments, size_t iPosition) { return iArguments.size() > iPosition; }
    // Covers arguments left off the end of a call. One that is present is converted even if it is
    // nil or of another type, and is not replaced by the default.
    float numberOr(const tArgs& iArguments, size_t iPosition, float iDefault)
    {
        return has(iArguments, iPosition) ? float(procArg(iArguments, iPosition).asNumber()) : iDefault;
    }

    // Shifts the positions from 0-based to the 1-based keys of a Lua list, so {0.5, 1} becomes [1]
    // = 0.5, [2] = 1.
    Lua::LuaValue numberList(const std::vector<float>& iValues)
    {
        Lua::LuaValueMap list;
        for (size_t i = 0; i < iValues.size(); ++i)
            list[Lua::LuaValue(double(i + 1))] = Lua::LuaValue(double(iValues[i]));
        return Lua::LuaValue(std::move(list));
    }

    // The two vectors run in parallel: fNames[i] is the name of fLanes[i]. beatVariation relies on
    // this to put names back on the model's output.
    struct cPattern
    {
        std::vector<std::string> fNames;
        std::vector<std::vector<float>> fLanes;
    };

    // Lanes in ascending name order, steps in ascending key order; no more than the model's shape.
    cPattern readPattern(const char* iProc, const Lua::LuaValue& iTable)
    {
        cPattern pattern;
        for (const auto& [name, steps] : iTable.asTable())
        {
            pattern.fNames.push_back(name.asString());
            std::vector<float> lane;
            // The step keys set the order but are not kept. Steps at keys 1, 5 and 9 become three
            // neighbouring values, so a script has to write its silent steps as explicit zeros.
            for (const auto& step : steps.asTable())
                lane.push_back(float(step.second.asNumber()));
            // Exactly 16 steps pass and 17 throw. Shorter lanes go through at their own length.
            // The limit is also spelled out in the message, which has to follow if kSteps changes.
            if (lane.size() > size_t(QVR::cBeatVAEModel::kSteps))
                THROW(std::runtime_error(std::string(iProc) + ": a pattern lane holds more than 16 steps"));
            pattern.fLanes.push_back(std::move(lane));
        }
        // Fewer lanes are accepted, even none. As above, the number in the message has to be kept
        // in step with kLanes.
        if (pattern.fLanes.size() > size_t(QVR::cBeatVAEModel::kLanes))
            THROW(std::runtime_error(std::string(iProc) + ": a pattern holds more than 4 lanes"));
        return pattern;
    }

    void procGetBeatVariationModelInfo(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs& oResults)
    {
        cWindowModelCaches& caches = ioWindow.getModelCaches();
        // Taken before the model is fetched and held to the end, because the model is a reference
        // into the caches shared by the window's procedures.
        std::lock_guard<std::mutex> hold(caches.fBeatModelMutex);
        QVR::cBeatVAEModel& model =
            caches.getBeatVAEModel("A", textArg(iArguments, 1), textArg(iArguments, 2), textArg(iArguments, 3));
        // JUCE writes the metadata as JSON over several lines with up to 20 decimal places. The
        // script receives it as one text and not as a table.
        oResults.push_back(Lua::LuaValue(juce::JSON::toString(model.metadata(), false, 20).toStdString()));
    }

    // Decodes one latent vector into lanes of steps. The result is a list of lists, so
    // result[2][5] is the fifth step of the second lane. The lanes have no names here, because no
    // input pattern supplies any.
    void procBeatDecode(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const std::string& domain = textArg(iArguments, 1);
        const std::string& encoder = textArg(iArguments, 2);
        const std::string& decoder = textArg(iArguments, 3);
        std::vector<float> latent;
        // Values are taken in key order and the keys are dropped, so a gap in the table moves the
        // later values forward.
        for (const auto& entry : procArg(iArguments, 4).asTable())
            latent.push_back(float(entry.second.asNumber()));
        const std::string& tag = textArg(iArguments, 5);

        cWindowModelCaches& caches = ioWindow.getModelCaches();
        std::lock_guard<std::mutex> hold(caches.fBeatModelMutex);
        QVR::cBeatVAEModel& model = caches.getBeatVAEModel(tag, domain, encoder, decoder);
        // The model gets a bare pointer without a length, so a short vector would be read past its
        // end. The test needs the model's own size and therefore comes after the fetch. A longer
        // table passes.
        if (latent.size() < size_t(model.latentSize()))
            THROW(std::runtime_error("beatDecode: the latent table holds " + std::to_string(latent.size()) +
                                     " values, the model needs " + std::to_string(model.latentSize())));
        Lua::LuaValueMap lanes;
        const auto decoded = model.decode(latent.data(), {}, {});
        for (size_t l = 0; l < decoded.size(); ++l)
            lanes[Lua::LuaValue(double(l + 1))] = numberList(decoded[l]);
        oResults.push_back(Lua::LuaValue(std::move(lanes)));
    }

    void procBeatVariation(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const std::string& domain = textArg(iArguments, 1);
        const std::string& encoder = textArg(iArguments, 2);
        const std::string& decoder = textArg(iArguments, 3);
        const Lua::LuaValueMap& pair = procArg(iArguments, 4).asTable();
        const std::vector<float> sliders = {float(procArg(iArguments, 5).asNumber()),
                                            float(procArg(iArguments, 6).asNumber())};
        const bool latentOnly = has(iArguments, 7) ? procArg(iArguments, 7).asBoolean() : false;
        // Two ranges, one per slider, each falling back to 0 to 1. The ends default separately: a
        // call that stops after position 8 with 0.2 gives the first range 0.2 to 1.
        const std::vector<std::vector<float>> ranges = {{numberOr(iArguments, 8, 0.0f), numberOr(iArguments, 9, 1.0f)},
                                                        {numberOr(iArguments, 10, 0.0f), numberOr(iArguments, 11, 1.0f)}};
        const char* const keys[2] = {"A", "B"};
        cPattern patterns[2];
        // Both patterns are read before the lock is taken and before a model runs, so a fault in B
        // is reported without A having been computed.
        for (int k = 0; k < 2; ++k)
        {
            // Both keys are required, and a missing one throws. Further keys in the table are not
            // looked at.
            auto found = pair.find(Lua::LuaValue(keys[k]));
            if (found == pair.end())
                THROW(std::out_of_range("invalid map<K, T> key"));
            patterns[k] = readPattern("beatVariation", found->second);
        }

        cWindowModelCaches& caches = ioWindow.getModelCaches();
        std::lock_guard<std::mutex> hold(caches.fBeatModelMutex);
        Lua::LuaValueMap result;
        for (int k = 0; k < 2; ++k)
        {
            // The pattern's key doubles as the cache tag, so A and B ask for their models
            // separately even though the other three texts are the same.
            QVR::cBeatVAEModel& model = caches.getBeatVAEModel(keys[k], domain, encoder, decoder);
            const auto lanes = model.variation(patterns[k].fLanes, sliders, ranges, latentOnly);
            // In this mode the entry is a plain list of numbers taken from the first output row.
            // Otherwise it is a table from lane name to steps, so the script must read the result
            // according to the flag it passed.
            if (latentOnly)
            {
                result[Lua::LuaValue(keys[k])] = numberList(lanes.at(0));
                continue;
            }
            // Output lanes past the pattern's own lanes have no name of their own.
            Lua::LuaValueMap named;
            for (size_t l = 0; l < lanes.size(); ++l)
            {
                // Output lane l takes the name of input lane l. With the input lanes "kick" and
                // "snare" and four output lanes, the last two are called "lane3" and "lane4".
                const std::string name =
                    l < patterns[k].fNames.size() ? patterns[k].fNames[l] : "lane" + std::to_string(l + 1);
                named[Lua::LuaValue(name)] = numberList(lanes[l]);
            }
            result[Lua::LuaValue(keys[k])] = Lua::LuaValue(std::move(named));
        }
        oResults.push_back(Lua::LuaValue(std::move(result)));
    }
}

namespace QVR::GUI::ProcGroups
{
    void addBeatVariationProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        // The strings are the names the scripts call, so they have to stay as they are even if a
        // handler is renamed.
        ioHandlers.add("getBeatVariationModelInfo", bindWindowProc(iWindow, procGetBeatVariationModelInfo));
        ioHandlers.add("beatDecode", bindWindowProc(iWindow, procBeatDecode));
        ioHandlers.add("beatVariation", bindWindowProc(iWindow, procBeatVariation));
    }
}
