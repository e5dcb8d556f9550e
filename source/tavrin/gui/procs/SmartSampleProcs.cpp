// The smart sample procedures: trained models over a sample of a resource domain. Each holds the
// window's model-cache lock for its whole run, so at most one runs at a time per window.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "MediaProcSupport.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/ProgressHandler.h"
#include "tavrin/gui/window/WindowModelCaches.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/Exceptions.h"
#include "tavrin/TavrinAudioUtils/AudioResources.h"

#include <cmath>
#include <stdexcept>

using namespace QVR::GUI::Media;
using QVR::GUI::procArg;

namespace
{
    // Runs trained models over audio samples for script calls and returns the outcome as Lua
    // values. Classifying and encoding share runSegmentModel, which reads the arguments, takes the
    // lock, finds or builds the model, loads the sample and hands all of it to a callback that
    // shapes one result table. Denoising has its own path, since its model comes from two files
    // and its output is two saved WAV files. Models stay in the window's caches, so a later call
    // with the same domain and paths reads no model file. Errors leave as exceptions, and results
    // are pushed only after the work is done.
    typedef Lua::LuaValueList tArgs;

    // The job table's "modelPrefix" when it is a string; the progress values go under it.
    std::string optionsProgressPrefix(const Lua::LuaValueMap& iOptions)
    {
        auto found = iOptions.find(Lua::LuaValue("modelPrefix"));
        if (found != iOptions.end() && found->second.type() == Lua::eLuaType_string)
            return found->second.asString();
        // Also reached when the key exists but holds a number or a table, because the type test
        // above comes before asString.
        return "SmartDenoise";
    }

    // The suffix becomes part of a file name: nothing that could name another folder.
    void checkSuffix(const std::string& iSuffix)
    {
        // The test for ".." matches anywhere in the text, so "a..b" is refused too, while "_v1.2"
        // and an empty suffix pass.
        if (iSuffix.find('/') != std::string::npos || iSuffix.find('\\') != std::string::npos ||
            iSuffix.find("..") != std::string::npos)
            THROW(std::invalid_argument("smartDenoise: the suffix must not hold '/', '\\' or '..': " + iSuffix));
    }

    // Stem and extension of the path's file name; the saved files are WAV data, so any other
    // extension becomes ".wav".
    std::pair<std::string, std::string> outputNameParts(const std::string& iPath)
    {
        // Either kind of slash ends the folder part, so "drums/loop.aif" and "drums\loop.aif" both
        // give "loop.aif".
        const size_t slash = iPath.find_last_of("/\\");
        const std::string name = slash == std::string::npos ? iPath : iPath.substr(slash + 1);
        // Only the last dot splits the name: "kick.v2.aiff" has the stem "kick.v2" and the
        // extension ".aiff", which is then replaced by ".wav".
        const size_t dot = name.find_last_of('.');
        const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
        std::string extension = dot == std::string::npos ? "" : name.substr(dot);
        // The lower-case copy serves the comparison alone, so a name ending in ".WAV" keeps its
        // capitals in the output. The cast to unsigned char matters because std::tolower is
        // undefined for negative char values, which UTF-8 bytes can be.
        std::string lower = extension;
        for (char& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        if (lower != ".wav" && lower != ".wave")
            extension = ".wav";
        return {stem, extension};
    }

    void saveWav(const std::string& iDomain, const std::string& iName, const QVR::cAudioSample& iSample)
    {
        const std::vector<uint8_t> bytes = iSample.toWavFileData(0, -1, 24);
        // No bytes means the conversion failed, and throwing here keeps an empty resource from
        // being saved.
        if (bytes.empty())
            THROW(std::runtime_error("smartDenoise: no WAV file can be written for " + iName));
        QVR::GUI::requireServices()->saveRawResource(iDomain.c_str(), iName.c_str(), false, bytes.data(),
                                                     bytes.size(), false);
    }

    // The segment tables in ascending key order; each needs "samplePos" and "sampleEndPos".
    std::vector<QVR::tSampleSegment> readSegments(const Lua::LuaValue& iTable)
    {
        std::vector<QVR::tSampleSegment> segments;
        // The keys set the order but are not kept: tables under the keys 1, 2 and 5 become
        // segments 0, 1 and 2, and the results are later numbered 1, 2 and 3.
        for (const auto& entry : iTable.asTable())
        {
            const Lua::LuaValueMap& fields = entry.second.asTable();
            auto start = fields.find(Lua::LuaValue("samplePos"));
            auto end = fields.find(Lua::LuaValue("sampleEndPos"));
            if (start == fields.end() || end == fields.end())
                throw std::out_of_range("invalid map<K, T> key");
            auto position = [](const Lua::LuaValue& iValue) {
                // Truncation comes before the range test, so 10.9 becomes 10 and 2147483647.5
                // still fits.
                const double value = std::trunc(iValue.asNumber());
                // Written as "not inside the range" so that NaN, which fails both comparisons, is
                // refused as well. Converting an out-of-range double to int32_t would be undefined
                // behaviour.
                if (!(value >= -2147483648.0 && value <= 2147483647.0))
                    THROW(std::invalid_argument("a segment position is outside the 32-bit range"));
                return int32_t(value);
            };
            segments.emplace_back(position(start->second), position(end->second));
        }
        return segments;
    }

    // The cached model of the key, made from the model file on first use; a failed build caches nothing.
    template <typename T, typename F>
    T& cachedModel(std::map<std::pair<std::string, std::string>, std::unique_ptr<T>>& ioCache, const std::string& iDomain,
                   const std::string& iPath, F iMake)
    {
        auto key = std::make_pair(iDomain, iPath);
        auto found = ioCache.find(key);
        // The model file is read and the model built before emplace is entered, so an exception
        // from either leaves the map as it was. The key is moved only in this branch, after the
        // lookup no longer needs it.
        if (found == ioCache.end())
            found = ioCache.emplace(std::move(key), iMake(QVR::GUI::readModelFile(iDomain, iPath))).first;
        // The reference stays good when other models are added later, since the map entry owns the
        // model through a pointer. The caller must hold the cache lock while using it.
        return *found->second;
    }

    // The calls the classifier and the encoder share: sample, segments and model from the arguments,
    // the model cached in the window under its domain and path; iUse runs while the caches are held.
    template <typename FCache, typename FMake, typename FUse>
    void runSegmentModel(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, FCache iCache, FMake iMake, FUse iUse)
    {
        const std::string& sampleDomain = textArg(iArguments, 1);
        const std::string& samplePath = textArg(iArguments, 2);
        const Lua::LuaValue& segmentTable = procArg(iArguments, 3);
        const std::string& modelDomain = textArg(iArguments, 4);
        const std::string& modelPath = textArg(iArguments, 5);

        cWindowModelCaches& caches = ioWindow.getModelCaches();
        // Held until the function returns, so it covers the lookup, the sample load and the whole
        // of iUse, which works on a model owned by the cache.
        std::lock_guard<std::mutex> hold(caches.fModelCacheMutex);
        // Read ahead of the model and the sample, so a malformed segment table fails before any
        // file is loaded.
        const std::vector<QVR::tSampleSegment> segments = readSegments(segmentTable);
        auto& model = cachedModel(iCache(caches), modelDomain, modelPath, iMake);
        const QVR::cAudioSample sample =
            QVR::getAudioSampleFromTavrinResource(sampleDomain, samplePath, false, 0, -1, -1, -1);
        iUse(model, sample, segments);
    }

    // The result is nested three deep: output name, then segment number, then label with its
    // score. A score of 0.9 for "kick" in the first segment is found at result[name][1]["kick"].
    void procSmartCategorize(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs& oResults)
    {
        // The "auto&" return type is required: a plain lambda would return the map by value, and a
        // map of unique_ptr cannot be copied.
        runSegmentModel(
            ioWindow, iArguments, [](cWindowModelCaches& ioCaches) -> auto& { return ioCaches.fClassifierModels; },
            [](QVR::tModelBytes iBytes) {
                return std::make_unique<QVR::cSampleClassifierModel>(std::move(iBytes), false);
            },
            [&oResults](QVR::cSampleClassifierModel& ioModel, const QVR::cAudioSample& iSample,
                        const std::vector<QVR::tSampleSegment>& iSegments) {
                Lua::LuaValueMap result;
                for (const auto& [name, perSegment] : ioModel.classify(iSample, iSegments))
                {
                    Lua::LuaValueMap list;
                    // Lua lists count from 1, so segment 0 goes under key 1.
                    for (size_t i = 0; i < perSegment.size(); ++i)
                    {
                        Lua::LuaValueMap scores;
                        for (const auto& [label, score] : perSegment[i])
                            scores[Lua::LuaValue(label)] = Lua::LuaValue(double(score));
                        list[Lua::LuaValue(double(i + 1))] = Lua::LuaValue(std::move(scores));
                    }
                    result[Lua::LuaValue(name)] = Lua::LuaValue(std::move(list));
                }
                oResults.push_back(Lua::LuaValue(std::move(result)));
            });
    }

    // Gives one number for each code, in segment order: the codes 4, 4, 7 become a list with 4 at
    // 1, 4 at 2 and 7 at 3.
    void procSmartClustering(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs& oResults)
    {
        runSegmentModel(
            ioWindow, iArguments, [](cWindowModelCaches& ioCaches) -> auto& { return ioCaches.fEncoderModels; },
            [](QVR::tModelBytes iBytes) { return std::make_unique<QVR::cAudioEncoderModel>(std::move(iBytes)); },
            [&oResults](QVR::cAudioEncoderModel& ioModel, const QVR::cAudioSample& iSample,
                        const std::vector<QVR::tSampleSegment>& iSegments) {
                const std::vector<int32_t> codes = ioModel.encode(iSample, iSegments);
                Lua::LuaValueMap list;
                for (size_t i = 0; i < codes.size(); ++i)
                    list[Lua::LuaValue(double(i + 1))] = Lua::LuaValue(double(codes[i]));
                oResults.push_back(Lua::LuaValue(std::move(list)));
            });
    }

    // Reads the options and paths, gets the two-file model, denoises the sample, then saves both
    // the cleaned sound and what was removed from it.
    void procSmartDenoise(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const Lua::LuaValueMap& options = procArg(iArguments, 0).asTable();
        const std::string& sampleDomain = textArg(iArguments, 1);
        const std::string& samplePath = textArg(iArguments, 2);
        const std::string& modelDomain = textArg(iArguments, 3);
        const std::string& maskPath = textArg(iArguments, 4);
        const std::string& framePath = textArg(iArguments, 5);
        const int32_t frameSize = intArg("smartDenoise", iArguments, 6);
        const int32_t hop = intArg("smartDenoise", iArguments, 7);
        const std::string& suffix = textArg(iArguments, 8);
        const std::string& outputDomain = textArg(iArguments, 9);
        // Done before the lock is taken and the model loaded, so a bad suffix costs no long run.
        checkSuffix(suffix);

        cWindowModelCaches& caches = ioWindow.getModelCaches();
        std::lock_guard<std::mutex> hold(caches.fModelCacheMutex);
        // Declared after the lock, so it is destroyed before the lock is released.
        Model::cProgressHandler progress(ioWindow.getStore(), optionsProgressPrefix(options), ioWindow.getObserverHandle(),
                                         &ioWindow.getCheckStop());
        // The frame path stands before the mask path here, the reverse of the constructor's order
        // below. Other code that looks into this map has to build its key the same way.
        auto key = std::make_tuple(modelDomain, framePath, maskPath);
        auto found = caches.fDenoiseModels.find(key);
        if (found == caches.fDenoiseModels.end())
        {
            // Both files are read into locals first, so a failure on the second one leaves no
            // half-made entry in the cache.
            QVR::tModelBytes mask = QVR::GUI::readModelFile(modelDomain, maskPath);
            QVR::tModelBytes frame = QVR::GUI::readModelFile(modelDomain, framePath);
            found = caches.fDenoiseModels
                        .emplace(std::move(key), std::make_unique<QVR::cDenoiseModel>(std::move(mask), std::move(frame)))
                        .first;
        }
        const QVR::cAudioSample sample = QVR::getAudioSampleFromTavrinResource(sampleDomain, samplePath, false, 0, -1,
                                                                              -1, -1);
        // Frame size and hop are given per run and are not part of the cache key, so one cached
        // model serves calls with different values.
        const QVR::cAudioSample denoised = found->second->denoise(sample, frameSize, hop, progress);
        const QVR::cAudioSample noise = sample - denoised;

        // The input's folder is dropped: "drums/Loop.aif" with the suffix "_a" gives
        // "Loop_denoised_a.wav" and "Loop_diff_a.wav".
        const auto [stem, extension] = outputNameParts(samplePath);
        const std::string denoisedName = stem + "_denoised" + suffix + extension;
        const std::string noiseName = stem + "_diff" + suffix + extension;
        saveWav(outputDomain, denoisedName, denoised);
        saveWav(outputDomain, noiseName, noise);
        // Scripts receive three values in this order: the domain, the denoised name and the
        // difference name. The order is part of the call's contract.
        oResults.push_back(Lua::LuaValue(outputDomain));
        oResults.push_back(Lua::LuaValue(denoisedName));
        oResults.push_back(Lua::LuaValue(noiseName));
    }
}

namespace QVR::GUI::ProcGroups
{
    // The strings are the names the handlers are registered under, so changing one breaks the
    // scripts that call it.
    void addSmartSampleProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        ioHandlers.add("smartCategorize", bindWindowProc(iWindow, procSmartCategorize));
        ioHandlers.add("smartClustering", bindWindowProc(iWindow, procSmartClustering));
        ioHandlers.add("smartDenoise", bindWindowProc(iWindow, procSmartDenoise));
    }
}
