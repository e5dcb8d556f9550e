// The scripts' audio file procedures: getWaveFileInfo, compareWavFiles, trimWavFile, mixWavFiles,
// exportSampleResource and saveWaveFileFromAudioRecorder. Files are written whole as 24-bit WAV
// images of at most two channels; ranges from scripts are clamped to the sample.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "MediaProcSupport.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/AudioScratchPad.h"
#include "platform/common/CountedLogContext.h"
#include "platform/common/Exceptions.h"
#include "platform/common/NumericUtils.h"
#include "tavrin/TavrinAudioUtils/AudioResources.h"
#include "tavrin/resources/IOResourceInstance.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

using namespace QVR::GUI::Media;
using QVR::GUI::procArg;
using QVR::GUI::requireServices;

namespace
{
    typedef Lua::LuaValueList tArgs;

    // Compare, mix and export all load through this call, so they read their sources with the same
    // range and format arguments.
    QVR::cAudioSample wholeSample(const std::string& iDomain, const std::string& iPath, bool iFlat)
    {
        return QVR::getAudioSampleFromTavrinResource(iDomain, iPath, iFlat, 0, -1, -1, -1);
    }

    // The 24-bit WAV image of the frames from iFirst on (iCount of them, all with -1) that lie
    // within the sample. Only one or two channels can be written.
    std::vector<uint8_t> wavImage(const char* iProc, const QVR::cAudioSample& iSample, int64_t iFirst,
                                  int64_t iCount, const std::string& iSource)
    {
        // Checked before any conversion, so an unsupported sample ends in a message naming the
        // procedure and the source, with nothing written.
        if (iSample.getChannels() > 2)
            THROW(std::runtime_error(std::string(iProc) + ": " + iSource + " has " +
                                     std::to_string(iSample.getChannels()) +
                                     " channels; only mono and stereo files are written"));
        const int64_t frames = iSample.getFrames();
        // The end is worked out from the unclamped start, so a range that begins before the sample
        // loses that part instead of sliding forward. In 1000 frames, first -100 with count 300
        // gives end 200 and then first 0, so 200 frames are written. With first 900 and count 300,
        // end is held at 1000 and 100 frames remain.
        const int64_t end = iCount < 0 ? frames : std::clamp<int64_t>(iFirst + iCount, 0, frames);
        // Held to end rather than to the frame count, which keeps count from going negative. A
        // start of 1500 in 1000 frames becomes 1000 with a count of 0.
        const int64_t first = std::clamp<int64_t>(iFirst, 0, end);
        const int64_t count = end - first;
        std::vector<uint8_t> image = iSample.toWavFileData(int32_t(first), int32_t(count), 24);
        // An empty image is the sign that the conversion failed. Throwing here keeps the callers
        // from saving a file of zero bytes.
        if (image.empty())
            THROW(std::runtime_error(std::string(iProc) + ": no WAV writer for " + iSource + " (" +
                                     std::to_string(iSample.getSampleRate()) + " Hz)"));
        return image;
    }

    // Takes a finished image, so a conversion that throws in wavImage never gets as far as writing
    // to the destination.
    void saveImage(const std::string& iDomain, const std::string& iPath, bool iFlat, const std::vector<uint8_t>& iImage)
    {
        requireServices()->saveRawResource(iDomain.c_str(), iPath.c_str(), iFlat, iImage.data(), iImage.size(),
                                           false);
    }

    // Answers with a table of sample rate, channels and frame count, followed by an error text
    // only on failure. Exceptions from the lookup or the reading are turned into that text, so the
    // script need not catch them.
    void procGetWaveFileInfo(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const Model::tStore& store = ioWindow.getStore();
        LOG_CONTEXT_COUNTED(store, "procGetWaveFileInfo");
        cScopedCallbackContext callbackContext("procGetWaveFileInfo", store, store->find("TavrinCallbackContext"));
        const std::string& domain = textArg(iArguments, 1);
        const std::string& path = textArg(iArguments, 2);
        const bool flat = flagArg(iArguments, 3);

        // Made outside the try block because it is returned in every case that reaches the end.
        // After a failed lookup or read the script gets an empty table, not nil.
        Lua::LuaValue table = Lua::LuaValue::newTable();
        std::string error;
        try
        {
            // A missing file is told apart from an unreadable one: it gets its own message with
            // the path and raises no exception.
            if (!requireServices()->resourceExists(domain.c_str(), path.c_str(), flat))
                error = "Could not find wave file: " + path;
            else
            {
                const QVR::cAudioSampleInfo info = QVR::getAudioSampleInfoFromTavrinResource(domain, path, flat);
                table[Lua::LuaValue("samplerate")] = Lua::LuaValue(info.sampleRate);
                table[Lua::LuaValue("channels")] = Lua::LuaValue(info.channels);
                table[Lua::LuaValue("numsamples")] = Lua::LuaValue(info.frames);
            }
        }
        catch (const std::exception& exception)
        {
            error = std::string("Could not get wave file info. Reason: ") + exception.what();
        }
        catch (...)
        {
            error = "Could not get wave file info.";
        }
        // The table has to be pushed first, since scripts take the results by position and the
        // error is the optional second one.
        oResults.push_back(table);
        if (!error.empty())
            oResults.push_back(Lua::LuaValue(error));
    }

    // Returns the largest absolute difference between two files in channel 0, or 1.0 when they are
    // empty or their frame or channel counts differ. Channel values 0.5, 0.2 against 0.5, -0.1
    // give about 0.3, and equal values give 0. Sample rates take no part. A file that cannot be
    // loaded throws to the caller.
    void procCompareWavFiles(cLuaGGUIWindow&, const tArgs& iArguments, tArgs& oResults)
    {
        const QVR::cAudioSample a = wholeSample(textArg(iArguments, 1), textArg(iArguments, 2), flagArg(iArguments, 3));
        const QVR::cAudioSample b = wholeSample(textArg(iArguments, 4), textArg(iArguments, 5), flagArg(iArguments, 6));
        double result = 1.0;
        // Equal frame counts also keep the loop's index within both value arrays. Requiring at
        // least one frame stops two empty files from counting as identical.
        if (a.getFrames() >= 1 && a.getFrames() == b.getFrames() && a.getChannels() == b.getChannels())
        {
            // Channel 0 only: the first frame-count values of the planar data.
            float largest = 0.0f;
            for (int32_t i = 0; i < a.getFrames(); ++i)
                largest = std::max(largest, std::fabs(a.getValues()[size_t(i)] - b.getValues()[size_t(i)]));
            result = largest;
        }
        oResults.push_back(Lua::LuaValue(result));
    }

    // Writes the part of a file between two times in seconds as a new file. The one flat flag
    // applies to both the source and the destination. Errors are thrown to the caller, not
    // returned as text.
    void procTrimWavFile(cLuaGGUIWindow&, const tArgs& iArguments, tArgs&)
    {
        const std::string& sourceDomain = textArg(iArguments, 1);
        const std::string& sourcePath = textArg(iArguments, 2);
        const std::string& destinationDomain = textArg(iArguments, 3);
        const std::string& destinationPath = textArg(iArguments, 4);
        const bool flat = flagArg(iArguments, 5);
        const float start = floatArg(iArguments, 6);
        const float end = floatArg(iArguments, 7);

        std::vector<uint8_t> bytes;
        requireServices()->getRawResource(sourceDomain.c_str(), sourcePath.c_str(), flat, bytes);
        const QVR::cAudioSample sample(int64_t(bytes.size()), bytes.data());
        const float rate = float(sample.getSampleRate());
        // Seconds times frames per second gives frames: at 44100 Hz, 0.5 to 1.5 starts at frame
        // 22050 and takes 44100 frames. Parts outside the sample are cut off later in wavImage.
        const int32_t first = truncToInt32(rate * start);
        // An end before the start must give 0 here, because wavImage takes a negative count to
        // mean everything up to the end of the sample.
        const int32_t count = std::max(truncToInt32((end - start) * rate), 0);
        saveImage(destinationDomain, destinationPath, flat,
                  wavImage("trimWavFile", sample, first, count, sourceDomain + "," + sourcePath));
    }

    // Adds up several files value by value and writes the sum. The first file visited sets the
    // length, channel count and sample rate of the result. The sums are neither scaled nor limited
    // here.
    void procMixWavFiles(cLuaGGUIWindow&, const tArgs& iArguments, tArgs&)
    {
        // Only the table's values are used, as paths. The keys matter just for the order in which
        // the map is walked, and so for which file comes first.
        const Lua::LuaValueMap& paths = procArg(iArguments, 1).asTable();
        const std::string& sourceDomain = textArg(iArguments, 2);
        const std::string& destinationPath = textArg(iArguments, 3);
        const std::string& destinationDomain = textArg(iArguments, 4);
        if (paths.empty())
            THROW(std::runtime_error("mixWavFiles: no source files"));

        std::vector<float> mix;
        QVR::cAudioSampleInfo format;
        std::string firstPath;
        for (const auto& entry : paths)
        {
            const std::string& path = entry.second.asString();
            const QVR::cAudioSample sample = wholeSample(sourceDomain, path, true);
            // firstPath also marks whether mix and format have been filled. The first file is
            // copied rather than added, as there is nothing to add it to yet.
            if (firstPath.empty())
            {
                firstPath = path;
                format = sample.getInfo();
                mix = sample.getValues();
                continue;
            }
            // Later files add over the first one's values; what they lack is silence.
            const std::vector<float>& values = sample.getValues();
            // The shorter length bounds the loop, so mix never grows. With 1000 values in the
            // first file and 1200 in the second, the last 200 are left out.
            const size_t shared = std::min(mix.size(), values.size());
            for (size_t i = 0; i < shared; ++i)
                mix[i] += values[i];
        }
        // A first file without values still yields a sample with its format, built without passing
        // an empty value list to the other constructor.
        const QVR::cAudioSample result =
            mix.empty() ? QVR::cAudioSample(format) : QVR::cAudioSample(mix, format.channels, format.sampleRate, false);
        saveImage(destinationDomain, destinationPath, false,
                  wavImage("mixWavFiles", result, 0, -1, sourceDomain + "," + firstPath));
    }

    // Copies a sample into another resource as WAV, optionally with a gain and limited to a range
    // of frames. A missing domain throws, while failures in the try block come back as one text
    // result. Success returns nothing.
    void procExportSampleResource(cLuaGGUIWindow&, const tArgs& iArguments, tArgs& oResults)
    {
        const std::string& destinationDomain = textArg(iArguments, 1);
        const std::string& destinationPath = textArg(iArguments, 2);
        const std::string& sourceDomain = textArg(iArguments, 3);
        // A copy, unlike the other texts, because the path may be replaced below when the sound is
        // not found under the given name.
        std::string sourcePath = textArg(iArguments, 4);
        const bool keepExisting = flagArg(iArguments, 5);
        const bool sourceFlat = flagArg(iArguments, 6);
        const float gain = hasArgument(iArguments, 7) ? floatArg(iArguments, 7) : 1.0f;
        const bool removeFirst = hasArgument(iArguments, 8) ? flagArg(iArguments, 8) : true;
        // The defaults 0 and -1 select the whole sample, since wavImage takes a negative count as
        // "up to the end".
        const int64_t first = hasArgument(iArguments, 9) ? procArg(iArguments, 9).asInteger() : 0;
        const int64_t count = hasArgument(iArguments, 10) ? procArg(iArguments, 10).asInteger() : -1;

        if (destinationDomain.empty())
            THROW(std::runtime_error("cGGUI::proc('procExportSampleResource') : no domain!"));
        const std::shared_ptr<iTavrinGlobals> services = requireServices();
        // The look-up is always flat for the "sound" domain, whatever sourceFlat says. Other
        // domains keep the path exactly as given.
        if (sourceDomain == "sound" && !services->resourceExists("sound", sourcePath.c_str(), true))
            sourcePath = withTQACExtension(sourcePath);

        std::string error;
        try
        {
            iIOResourceInstance* resources = services->getIOResourceInstance();
            if (resources->exists(destinationDomain.c_str(), destinationPath.c_str()))
            {
                // Leaves before the source is loaded and without a result, so to the script a kept
                // file looks the same as a successful export.
                if (keepExisting)
                    return;
                if (removeFirst)
                    resources->moveRenameFile(destinationDomain.c_str(), destinationPath.c_str(), nullptr, nullptr,
                                              false);
            }
            QVR::cAudioSample sample = wholeSample(sourceDomain, sourcePath, sourceFlat);
            // A gain of exactly 1 would change nothing, so the pass over the values is skipped.
            // The gain is applied to the whole sample before the range is cut out.
            if (!(gain == 1.0f))
                sample.applyGain(gain);
            saveImage(destinationDomain, destinationPath, false,
                      wavImage("exportSampleResource", sample, first, count, sourceDomain + "," + sourcePath));
        }
        catch (const std::exception& exception)
        {
            error = std::string("Error in procExportSampleResource:") + exception.what();
        }
        catch (...)
        {
            error = "Unknown error in procExportSampleResource (...)";
        }
        if (!error.empty())
            oResults.push_back(Lua::LuaValue(error));
    }

    // Saves what a recorder's scratch pad holds, with the fade, gain and range applied by the pad
    // itself. The pad's image is borrowed: it is obtained, saved and then handed back before the
    // procedure returns.
    void procSaveWaveFileFromAudioRecorder(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const std::string& recorder = textArg(iArguments, 1);
        const std::string& domain = textArg(iArguments, 2);
        const std::string& path = textArg(iArguments, 3);
        const float fade = hasArgument(iArguments, 4) ? floatArg(iArguments, 4) : 0.0f;
        const int32_t start = hasArgument(iArguments, 5) ? intArg("saveWaveFileFromAudioRecorder", iArguments, 5) : 0;
        const int32_t end = hasArgument(iArguments, 6) ? intArg("saveWaveFileFromAudioRecorder", iArguments, 6) : 0;
        const bool positional = hasArgument(iArguments, 7) && flagArg(iArguments, 7);
        const float gain = hasArgument(iArguments, 8) ? floatArg(iArguments, 8) : 1.0f;
        const bool trim = hasArgument(iArguments, 9) && flagArg(iArguments, 9);

        // The cast checks nothing at run time, so the name must be that of a scratch pad in the
        // store. An unknown name gives null and ends the call below.
        auto* pad = static_cast<Model::iAudioScratchPad*>(ioWindow.getStore()->getNamedValue(recorder));
        // Having nothing to save is not an error: the script gets no result, just as after a
        // successful save.
        if (!pad || !pad->hasData())
            return;
        int32_t size = 0;
        // size is filled in by this call and is valid only together with the returned image.
        const uint8_t* image = pad->getWaveFileData(size, fade, gain, start, end, positional, trim);
        if (!image)
            return;
        // The pad stays busy until its image is handed back, whatever the save does.
        struct cRelease
        {
            // Both pointers are borrowed. The guard is made only after the null check, so the pad
            // is never handed a null image, and it is destroyed at the end of the procedure, when
            // the save no longer reads the bytes.
            Model::iAudioScratchPad* fPad;
            const uint8_t* fImage;
            ~cRelease() { fPad->releaseWaveFileData(fImage); }
        } release{pad, image};

        std::string error;
        try
        {
            // The size is signed, so it is held at 0 or above before widening. A value of -1 would
            // otherwise turn into 18446744073709551615 bytes.
            requireServices()->saveRawResource(domain.c_str(), path.c_str(), false, image,
                                               uint64_t(std::max(size, 0)), false);
        }
        catch (const std::exception& exception)
        {
            error = std::string("Error in saveWaveFileFromAudioRecorder:") + exception.what();
        }
        catch (...)
        {
            error = "Unknown error in saveWaveFileFromAudioRecorder (...)";
        }
        if (!error.empty())
            oResults.push_back(Lua::LuaValue(error));
    }
}

namespace QVR::GUI::ProcGroups
{
    void addAudioFileProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        // All of these share the window signature, including those that ignore the window, so one
        // loop can bind the whole table. The strings are the names the scripts call.
        const std::pair<const char*, tWindowProc> procs[] = {
            {"getWaveFileInfo", &procGetWaveFileInfo},
            {"compareWavFiles", &procCompareWavFiles},
            {"trimWavFile", &procTrimWavFile},
            {"mixWavFiles", &procMixWavFiles},
            {"exportSampleResource", &procExportSampleResource},
            {"saveWaveFileFromAudioRecorder", &procSaveWaveFileFromAudioRecorder},
        };
        for (const auto& entry : procs)
            ioHandlers.add(entry.first, bindWindowProc(iWindow, entry.second));
    }
}
