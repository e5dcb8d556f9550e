// spliceLoop: the transients of an audio resource (mixed to mono) through the window's transient
// analysis, the raw records and envelopes into three Model objects, and a Lua table constructor
// describing each transient.

#include "tavrin/gui/draw/CompositeDrawState.h"
#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "MediaProcSupport.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WindowMediaData.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/Exceptions.h"
#include "tavrin/TavrinAudioUtils/AudioResources.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

using namespace QVR::GUI::Media;

namespace
{
    // Turns one script call into a transient analysis and spreads its results. procSpliceLoop
    // reads the arguments, looks up the target objects, loads the audio and runs the window's
    // analysis object, then reads everything back from that same object, so the getters only make
    // sense after analyze. Band values also go to the window's drawing state. The append helpers
    // build the returned text, which the script has to evaluate itself to get a table.
    typedef Lua::LuaValueList tArgs;

    // "%.7f", or the Lua expression of a value "%f" has no Lua form for.
    void appendNumber(std::string& ioText, double iValue)
    {
        // "%f" would print such values as words like "nan" or "inf", which Lua reads as variable
        // names. The expression 0/0 evaluates to NaN instead.
        if (std::isnan(iValue))
            ioText += "0/0";
        else if (std::isinf(iValue))
            ioText += iValue > 0 ? "1/0" : "-1/0";
        else
        {
            // The largest double has 309 digits before the point; with sign, point, seven decimals
            // and the terminator that makes 319 characters, so nothing is cut off.
            char buffer[400];
            std::snprintf(buffer, sizeof(buffer), "%.7f", iValue);
            ioText += buffer;
        }
    }

    // iName brings its own separator and equals sign, as in ", transVal=", so the first field of
    // an entry can go without the comma.
    void appendField(std::string& ioText, const char* iName, double iValue)
    {
        ioText += iName;
        appendNumber(ioText, iValue);
    }

    void writeBytes(const Model::tStore& iStore, int iId, const void* iBytes, size_t iCount)
    {
        // An id of -1 comes from a name the store did not find. That output is skipped and the
        // others are still written.
        if (iId == -1)
            return;
        // An empty vector may return a null data pointer, so the empty case passes a real pointer
        // with length 0. Writing it also replaces records left from an earlier call.
        if (iCount == 0)
            iStore->setString(iId, "", 0);
        else
            iStore->setString(iId, iBytes, int(iCount));
    }

    void procSpliceLoop(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs& oResults)
    {
        if (argumentCount(iArguments) < 10)
            THROW(std::invalid_argument("spliceLoop: needs at least 10 arguments, the call has " +
                                        std::to_string(argumentCount(iArguments))));
        const std::string& domain = textArg(iArguments, 1);
        const std::string& path = textArg(iArguments, 2);
        const bool flat = flagArg(iArguments, 3);
        const int32_t envelopePoints = checkedPointCount("spliceLoop", intArg("spliceLoop", iArguments, 4));
        const float filterPosition = floatArg(iArguments, 8);
        const float sensitivity = floatArg(iArguments, 9);
        const float collapseTime = floatArg(iArguments, 10);
        // The two trailing arguments are optional; without them the window is 0.1 and the band
        // count 9.
        const float loudnessWindow = hasArgument(iArguments, 11) ? floatArg(iArguments, 11) : 0.1f;
        const int32_t bandCount = hasArgument(iArguments, 12) ? intArg("spliceLoop", iArguments, 12) : 9;

        const Model::tStore& store = ioWindow.getStore();
        const int recordsId = store->find(textArg(iArguments, 5).c_str());
        const int peakId = store->find(textArg(iArguments, 6).c_str());
        const int transientId = store->find(textArg(iArguments, 7).c_str());

        const QVR::cAudioSample sample = QVR::getAudioSampleFromTavrinResource(domain, path, flat, 0, -1, -1, -1);
        const std::vector<float> mono = sample.getMonoSamples(0, -1);
        // The object belongs to the window and is read again further down, so no other analysis
        // may run on it before the text is finished.
        cTransientAnalysis& analysis = ioWindow.getMediaData().fTransientAnalysis;
        // The pointer refers into mono, which must outlive the analyze call. Only the first entry
        // is used, as the channel count passed is 1.
        const float* const channels[2] = {mono.data(), nullptr};
        analysis.analyze(channels, 1, sample.getSampleRate(), sample.getFrames(), envelopePoints, filterPosition,
                         sensitivity, collapseTime, loudnessWindow, bandCount);

        const std::vector<cTransientRecord>& records = analysis.getTransients();
        // The records are stored as raw memory, so changing the layout of cTransientRecord changes
        // what readers of this object get.
        writeBytes(store, recordsId, records.data(), records.size() * sizeof(cTransientRecord));
        writeFloatArray(store, peakId, analysis.getPeakEnvelope());
        writeFloatArray(store, transientId, analysis.getTransientEnvelope());

        const std::vector<std::vector<float>>& bands = analysis.getBandValues();
        // The splice view draws each transient's band spectrum.
        ioWindow.getCompositeState().fTransientAnalysis.fFingerprints = bands;
        // With no transients the text is "{}". Otherwise each entry looks like "[1] = {
        // peakVal=0.5000000, ... fingerPrint={ 0.1000000, 0.2000000 } },", and Lua accepts the
        // comma after the last one.
        std::string text = "{";
        for (size_t k = 0; k < records.size(); ++k)
        {
            const cTransientRecord& record = records[k];
            text += "[" + std::to_string(k + 1) + "] = {";
            appendField(text, " peakVal=", record.fPeakVal);
            appendField(text, ", transVal=", record.fTransVal);
            // Written as a whole number; the part below one sample follows separately in
            // samplePosFrac.
            text += ", samplePos=" + std::to_string(record.fSamplePos);
            appendField(text, ", samplePosFrac=", record.fSamplePosFrac);
            appendField(text, ", spectralCentroid=", record.fSpectralCentroid);
            appendField(text, ", halfAmpPos=", analysis.getHalfAmpPos(int(k)));
            appendField(text, ", transientLength=", analysis.getTransientLength(int(k)));
            appendField(text, ", fpEnergy=", record.fFpEnergy);
            appendField(text, ", LUFS=", record.fLUFS);
            text += ", fingerPrint={ ";
            // Stands in when there are fewer band rows than records, so the entry still has a
            // fingerPrint table, only an empty one. It must live as long as the reference that may
            // point to it.
            const std::vector<float> none;
            const std::vector<float>& values = k < bands.size() ? bands[k] : none;
            for (size_t b = 0; b < values.size(); ++b)
            {
                if (b > 0)
                    text += ", ";
                appendNumber(text, values[b]);
            }
            text += " } },";
        }
        text += "}";
        // Two results: the table text, then the length of the loaded sample in frames.
        oResults.push_back(Lua::LuaValue(text));
        oResults.push_back(Lua::LuaValue(sample.getFrames()));
    }
}

namespace QVR::GUI::ProcGroups
{
    void addSpliceLoopProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        ioHandlers.add("spliceLoop", bindWindowProc(iWindow, &procSpliceLoop));
    }
}
