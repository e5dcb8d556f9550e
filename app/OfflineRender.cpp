/*
 * Reads a render request out of the command line and carries it out by driving a newly made
 * plug-in filter block by block, with silent input and no MIDI, into a WAV file.
 * parseOfflineRenderRequest judges the request; renderOffline takes the seconds as they are, so it
 * has to be given a checked one. The engine is reached through its model, whose named floats carry
 * the idle tick, the loading flags and the peak meters. The filter is prepared first, then ticked
 * by hand until its samples are in, then run. Failures log their reason and return 1, and
 * replacing the target is the last step that can fail.
 */
#include "OfflineRender.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/TavrinInstance.h"
#include "tavrin/host/JuceWrapFilter.h"
#include "tavrin/services/AppCommandLine.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

namespace
{
    constexpr double kSampleRate = 44100.0;
    constexpr int kBlockFrames = 256;
    // The refusal text in parseOfflineRenderRequest spells this limit out as 3600, so the two
    // change together. A stereo hour comes to 158,760,000 frames of 8 bytes, about 1.27 GB.
    constexpr double kMaxSeconds = 3600.0;
    constexpr int kLoadTimeoutMs = 60000;
    constexpr int kLoadPollMs = 10;

    bool endsWith(const std::string& iText, const std::string& iEnd)
    {
        // The sizes are compared first: with an ending longer than the text the subtraction would
        // wrap round to a huge position and compare would throw.
        return iText.size() >= iEnd.size() && iText.compare(iText.size() - iEnd.size(), iEnd.size(), iEnd) == 0;
    }

    // The ids of the Model floats whose names end in iSuffix.
    std::vector<int> floatsNamed(const Model::tStore& iModel, const std::string& iSuffix)
    {
        std::vector<int> ids;
        for (int id = 0; id < iModel->getNumObjects(); ++id)
        {
            const char* name = iModel->getName(id);
            // The null test has to stand before endsWith, which builds a std::string from the
            // pointer.
            if (name != nullptr && iModel->getKind(id) == Model::kKindFloat && endsWith(name, iSuffix))
                ids.push_back(id);
        }
        return ids;
    }

    // Drum samplers load their samples on the idle tick, which no window gives here: tick as the
    // window would until no "LoadingData" value is set. False on the time-out.
    bool waitForSampleLoading(const Model::tStore& iModel)
    {
        const int tickId = Model::findOrCreateFloat(iModel, "IdleTimerTick", 0.0f, false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoadTimeoutMs);
        for (;;)
        {
            const int tick = static_cast<int>(iModel->getFloat(tickId));
            // The mask keeps the tick within 24 bits, where a float still holds each whole number
            // exactly. After 16773120 the sum is 16777216, which the mask turns into 0.
            iModel->setFloat(tickId, static_cast<float>((tick + 4096) & 0xFFFFFF));
            bool loading = false;
            // Looked up again on each round, so a flag that is created while loading goes on is
            // counted too.
            for (const int id : floatsNamed(iModel, "LoadingData"))
                loading = loading || iModel->getFloat(id) != 0.0f;
            if (!loading)
                return true;
            // Tested after the flags, so a load that ends during the last sleep still counts as
            // done.
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(kLoadPollMs));
        }
    }

    cTavrinInstance* instanceOf(juce::AudioProcessor& iFilter)
    {
        // The engine sits behind two layers: the wrapper's plug is the reboot proxy, and the
        // proxy's current plug is the instance. A cast that fails at either layer gives null,
        // which leaves the caller one test to make.
        auto* filter = dynamic_cast<JuceWrapFilter*>(&iFilter);
        cPlugWrapRebootProxy* proxy = filter != nullptr ? dynamic_cast<cPlugWrapRebootProxy*>(filter->getPlug()) : nullptr;
        return proxy != nullptr ? dynamic_cast<cTavrinInstance*>(proxy->getCurrentPlug()) : nullptr;
    }

    // The render's report: in the log whatever the trace switches say (log lines also go to the output).
    void report(const std::string& iText) { logPrintf(eLogLevel_Info, "%s", iText.c_str()); }

    int fail(const std::string& iText)
    {
        LOG_ERROR("%s", iText.c_str());
        return 1;
    }
}

bool parseOfflineRenderRequest(const std::string& iCommandLine, tOfflineRenderRequest& oRequest, std::string& oError)
{
    oError.clear();
    if (iCommandLine.find("renderOffline=") == std::string::npos)
        return false;
    const std::string seconds = QVR::Shell::commandLineValue(iCommandLine, "renderOffline=", " ");
    oRequest.fFile = QVR::Shell::commandLineValue(iCommandLine, "renderFile=", QVR::Shell::kFolderValueMarker);
    char* end = nullptr;
    // The number must reach to the end of the text, so "10s" is refused. The negated comparison
    // also refuses a NaN, which strtod can read, and the upper limit stops an infinity.
    oRequest.fSeconds = std::strtod(seconds.c_str(), &end);
    if (seconds.empty() || end == nullptr || *end != '\0' || !(oRequest.fSeconds > 0.0) ||
        oRequest.fSeconds > kMaxSeconds)
        oError = "renderOffline: \"" + seconds + "\" is no number of seconds above 0 and at most 3600";
    else if (oRequest.fFile.empty())
        oError = "renderOffline: renderFile=<file> names no file to write";
    return true;
}

int renderOffline(const tOfflineRenderRequest& iRequest)
{
    TRACE_SCOPE_INFO("renderOffline");
    // A relative name is taken from the working directory; an absolute one is used as it is.
    const juce::File target = juce::File::getCurrentWorkingDirectory().getChildFile(
        juce::String::fromUTF8(iRequest.fFile.c_str()));
    if (!target.getParentDirectory().isDirectory())
        return fail("renderOffline: the folder of " + target.getFullPathName().toStdString() + " does not exist");

    // JUCE's AudioProcessor constructor picks its wrapper type up from this setting, so it is put
    // back as soon as the filter exists.
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    std::unique_ptr<juce::AudioProcessor> filter(createPluginFilter());
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    cTavrinInstance* instance = filter ? instanceOf(*filter) : nullptr;
    if (instance == nullptr || !instance->getModel())
        return fail("renderOffline: the engine could not be started");
    const Model::tStore& model = instance->getModel();

    // The render reports the meters, so they publish as they do for an open window.
    model->setFloat(Model::findOrCreateFloat(model, "GuiWindowIsOpen", 0.0f, false), 1.0f);
    const int channels = std::max(1, filter->getTotalNumOutputChannels());
    // Set before prepareToPlay, so that the filter can already tell an offline run while it
    // prepares.
    filter->setNonRealtime(true);
    filter->setRateAndBufferSizeDetails(kSampleRate, kBlockFrames);
    filter->prepareToPlay(kSampleRate, kBlockFrames);
    if (!waitForSampleLoading(model))
        return fail("renderOffline: the samples did not finish loading");

    // The blocks go to the file as they come (an hour of audio does not fit in memory), into a
    // temporary file beside the target that replaces it only once it is complete.
    juce::TemporaryFile temporary(target);
    // Declared after the temporary file and so destroyed before it: an early return closes the
    // stream first and then deletes the unfinished file.
    std::unique_ptr<juce::AudioFormatWriter> writer;
    {
        std::unique_ptr<juce::FileOutputStream> stream = temporary.getFile().createOutputStream();
        if (!stream || stream->failedToOpen())
            return fail("renderOffline: cannot write " + temporary.getFile().getFullPathName().toStdString());
        juce::WavAudioFormat wav;
        // At 32 bits JUCE's WAV writer stores floats, so peaks above 1.0 are kept. It takes the
        // stream over only when it succeeds; on null the unique_ptr still deletes it.
        writer.reset(wav.createWriterFor(stream.get(), kSampleRate, static_cast<unsigned int>(channels), 32, {}, 0));
        if (!writer)
            return fail("renderOffline: no WAV writer for " + std::to_string(channels) + " channels");
        stream.release();  // the writer owns it now
    }

    // Rounded to the nearest frame: 0.5 s gives 22050. A request below half a frame gives 0, and
    // the loop then writes no block.
    const int64_t total = static_cast<int64_t>(iRequest.fSeconds * kSampleRate + 0.5);
    // processBlock reads its input from and writes its output to the same buffer, so the larger
    // channel count decides; only the output channels go to the file.
    juce::AudioBuffer<float> block(std::max(channels, filter->getTotalNumInputChannels()), kBlockFrames);
    juce::MidiBuffer midi;
    std::vector<int> meterIds;
    for (const int id : floatsNamed(model, "MeasuredPeakL"))
    {
        std::string right = model->getName(id);
        // The partner's name differs in its last letter alone: "MeasuredPeakL" leads to
        // "MeasuredPeakR", which is added when the model has it.
        right.back() = 'R';
        meterIds.push_back(id);
        if (model->find(right.c_str()) >= 0)
            meterIds.push_back(model->find(right.c_str()));
    }
    std::map<int, float> highest;
    // Processing time alone (the writer's time included), for the real-time factor in the report.
    const auto started = std::chrono::steady_clock::now();
    for (int64_t done = 0; done < total;)
    {
        // The last block may be shorter: 10 s are 441000 frames, that is 1722 full blocks and one
        // of 168. Shrinking the buffer reuses its memory.
        const int frames = static_cast<int>(std::min<int64_t>(kBlockFrames, total - done));
        block.setSize(block.getNumChannels(), frames, false, false, true);
        block.clear();
        midi.clear();
        filter->processBlock(block, midi);
        if (!writer->writeFromFloatArrays(block.getArrayOfReadPointers(), channels, frames))
            return fail("renderOffline: writing " + temporary.getFile().getFullPathName().toStdString() + " failed");
        for (const int id : meterIds)
            highest[id] = std::max(highest[id], model->getFloat(id));
        done += frames;
    }
    const double renderSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    filter->releaseResources();
    // Closing the writer completes the file's header.
    if (!writer->flush())
        return fail("renderOffline: writing " + temporary.getFile().getFullPathName().toStdString() + " failed");
    // Destroying the writer also closes its stream, which must happen before the file is moved
    // into the target's place.
    writer.reset();
    if (!temporary.overwriteTargetFileWithTemporary())
        return fail("renderOffline: cannot replace " + target.getFullPathName().toStdString());

    char line[512];
    for (const auto& meter : highest)
    {
        std::snprintf(line, sizeof line, "renderOffline: peak meter %s reached %f", model->getName(meter.first),
                      static_cast<double>(meter.second));
        report(line);
    }
    // The path is appended afterwards instead of being formatted in, so that a long one is not cut
    // at 512 bytes.
    std::snprintf(line, sizeof line, "renderOffline: %lld frames of %d channels at %.0f Hz written to ",
                  static_cast<long long>(total), channels, kSampleRate);
    report(line + target.getFullPathName().toStdString());
    std::snprintf(line, sizeof line, "renderOffline: %.3f s of audio rendered in %.3f s, %.1f times real time",
                  static_cast<double>(total) / kSampleRate, renderSeconds,
                  renderSeconds > 0.0 ? static_cast<double>(total) / kSampleRate / renderSeconds : 0.0);
    report(line);
    return 0;
}
