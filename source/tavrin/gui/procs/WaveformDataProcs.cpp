// The saved waveform summaries of the window: filled from live Model arrays or from an audio
// resource, and moved to and from files as binary archives of at most 2000 bytes, or through the
// shared-memory block "SharedWaveformData" to the other process.

#include "tavrin/gui/draw/CompositeDrawState.h"
#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "MediaProcSupport.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/ipc/WindowIpcData.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/Exceptions.h"
#include "tavrin/TavrinAudioUtils/AudioResources.h"
#include "tavrin/graphics/WaveformDrawing.h"
#include "tavrin/resources/ResourceLock.h"

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/stream.hpp>

#include <stdexcept>

using namespace QVR::GUI::Media;
using QVR::GUI::requireServices;

namespace
{
    typedef Lua::LuaValueList tArgs;

    // Size of the fixed buffer an archive is written to before it becomes a file; the sink over it
    // cannot grow.
    constexpr size_t kWaveformFileBytes = 2000;
    // Saving and loading both ask for the block with this size, and whichever comes first creates
    // it, so both must keep using the same value.
    constexpr int32_t kSharedWaveformBytes = 20000;
    const char* const kSharedWaveformBlock = "SharedWaveformData";

    // What the sample summary reads: the planar values from a start frame.
    struct cPlanarSource
    {
        // Held by reference, so a source must not be used after its sample is gone.
        const QVR::cAudioSample& fSample;
        void getPlanarSamples(std::vector<float>& oValues, int32_t iStart, int32_t iCount) const
        {
            oValues = fSample.getPlanarSamples(iStart, iCount);
        }
    };

    int32_t keyArg(const char* iProc, const tArgs& iArguments, size_t iPosition)
    {
        return intArg(iProc, iArguments, iPosition);
    }

    // The arguments are the point count, three series ids, the gain id, the position id, the log
    // scale flag, the decibel floor, the curve, the style and, last, the key of the entry to fill.
    void procUpdateSavedLiveWaveformData(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs&)
    {
        const char* proc = "updateSavedLiveWaveformData";
        WaveformDrawing::cWaveformModelSpec spec;
        spec.fPointCount = checkedPointCount(proc, intArg(proc, iArguments, 1));
        // The three series ids are arguments 2, 3 and 4.
        for (size_t j = 0; j < 3; ++j)
            spec.fSeriesIds[j] = intArg(proc, iArguments, 2 + j);
        spec.fGainId = intArg(proc, iArguments, 5);
        spec.fPositionId = intArg(proc, iArguments, 6);
        spec.fLogScale = flagArg(iArguments, 7);
        spec.fDbFloor = floatArg(iArguments, 8);
        spec.fCurve = floatArg(iArguments, 9);
        spec.fStyle = WaveformDrawing::waveformStyleFromInt(intArg(proc, iArguments, 10));
        const int32_t key = keyArg(proc, iArguments, 11);
        // The right side is evaluated before the map is touched (C++17 order), so a constructor
        // that throws neither adds an entry nor changes the old one.
        ioWindow.getCompositeState().fSavedWaves[key] = WaveformDrawing::cWaveformData(ioWindow.getStore(), spec);
    }

    // Here the key comes first, unlike in the live variant, followed by the point count, domain,
    // path, flat flag and style.
    void procUpdateSavedStaticWaveformData(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs&)
    {
        const char* proc = "updateSavedStaticWaveformData";
        const int32_t key = keyArg(proc, iArguments, 1);
        const int32_t points = checkedPointCount(proc, intArg(proc, iArguments, 2));
        const std::string& domain = textArg(iArguments, 3);
        const std::string& path = textArg(iArguments, 4);
        const bool flat = flagArg(iArguments, 5);
        const WaveformDrawing::eWaveformStyle style = WaveformDrawing::waveformStyleFromInt(intArg(proc, iArguments, 6));

        // An empty path is no error: the summary is then built from this minimal sample instead of
        // a resource.
        QVR::cAudioSample sample(QVR::cAudioSampleInfo{1, 1, 44100});
        if (!path.empty())
        {
            // Checked before the loading so that the script gets an error naming both the domain
            // and the path.
            if (!requireServices()->resourceExists(domain.c_str(), path.c_str(), flat))
                THROW(std::runtime_error("updateSavedStaticWaveformData: Could not find resource: \"" + domain +
                                         "\" \"" + path + "\""));
            sample = QVR::getAudioSampleFromTavrinResource(domain, path, flat, 0, -1, -1, -1);
        }
        ioWindow.getCompositeState().fSavedWaves[key] =
            WaveformDrawing::cWaveformData(cPlanarSource{sample}, style, points);
    }

    void procSaveWaveformDataToFile(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs&)
    {
        const int32_t key = keyArg("saveWaveformDataToFile", iArguments, 1);
        const std::string& domain = textArg(iArguments, 2);
        const std::string& path = textArg(iArguments, 3);
        const bool flat = flagArg(iArguments, 4);
        // Looking up with [] adds a default entry when the key is unknown, so the file is then
        // written from a default summary. The shared-memory variant uses find() and writes nothing
        // in that case.
        const WaveformDrawing::cWaveformData& entry = ioWindow.getCompositeState().fSavedWaves[key];

        std::vector<char> buffer(kWaveformFileBytes);
        size_t written = 0;
        {
            boost::iostreams::stream<boost::iostreams::array_sink> out(buffer.data(), buffer.size());
            entry.save(out);
            out.flush();
            // Only the bytes up to the stream's position go to the file, not the whole buffer: an
            // archive of 300 bytes makes a file of 300 bytes. The flush comes first so that the
            // position covers everything written.
            written = size_t(std::streamoff(out.tellp()));
        }
        requireServices()->saveRawResource(domain.c_str(), path.c_str(), flat, buffer.data(), written, false);
    }

    // Pushes true after a successful load and false otherwise; a failure is not thrown to the
    // script. A missing resource leaves the entry under the key as it was, while a failed read
    // removes it.
    void procLoadWaveformDataFromFile(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs& oResults)
    {
        const int32_t key = keyArg("loadWaveformDataFromFile", iArguments, 1);
        const std::string& domain = textArg(iArguments, 2);
        const std::string& path = textArg(iArguments, 3);
        const bool flat = flagArg(iArguments, 4);
        const std::shared_ptr<iTavrinGlobals> services = requireServices();
        if (!services->resourceExists(domain.c_str(), path.c_str(), flat))
        {
            oResults.push_back(Lua::LuaValue(false));
            return;
        }
        tSavedWaves& waves = ioWindow.getCompositeState().fSavedWaves;
        bool loaded = false;
        try
        {
            std::vector<uint8_t> bytes;
            services->getRawResource(domain.c_str(), path.c_str(), flat, bytes);
            // The stream reads straight from the vector without a copy, so bytes is declared first
            // and must not change while the stream is in use.
            boost::iostreams::stream<boost::iostreams::array_source> in(reinterpret_cast<const char*>(bytes.data()),
                                                                          bytes.size());
            waves[key].load(in);
            loaded = true;
        }
        catch (...)
        {
            // load() fills the entry in place and may stop halfway, so the entry is dropped rather
            // than kept half filled. An older entry under the key is also lost when reading the
            // resource itself fails.
            waves.erase(key);
        }
        oResults.push_back(Lua::LuaValue(loaded));
    }

    // The lock of the shared block, waited for without limit; the failure is thrown as it is.
    std::shared_ptr<cResourceLock> lockSharedWaveform(const char* iProc)
    {
        std::shared_ptr<cResourceLock> lock =
            requireServices()->lockResource("Haloshare/app", kSharedWaveformBlock, false, -1);
        // Because a null lock throws, the callers can rely on holding the lock once this returns.
        if (!lock)
            throw std::runtime_error(std::string(iProc) + ": Failed to acquire lock");
        return lock;
    }

    void procSaveWaveformDataToSharedMemory(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs&)
    {
        const char* proc = "saveWaveformDataToSharedMemory";
        const int32_t key = keyArg(proc, iArguments, 1);
        const tSavedWaves& waves = ioWindow.getCompositeState().fSavedWaves;
        const auto entry = waves.find(key);
        // An unknown key ends the call silently, before the lock is taken or the block is created.
        if (entry == waves.end())
            return;
        // Lives until the function returns, and thus past the write and the flush. The stream is
        // declared later and so is destroyed first, while the lock is still held.
        const std::shared_ptr<cResourceLock> lock = lockSharedWaveform(proc);
        uint8_t* data = ioWindow.getIpc().getOrCreateSharedMemoryData(kSharedWaveformBlock, kSharedWaveformBytes);
        // The archive's length is not stored beside it, and bytes of a longer earlier archive can
        // remain behind the new one. The loader opens the whole block and depends on the archive
        // itself to tell where it ends.
        boost::iostreams::stream<boost::iostreams::array_sink> out(reinterpret_cast<char*>(data),
                                                                     size_t(kSharedWaveformBytes));
        entry->second.save(out);
        out.flush();
    }

    // Pushes no result: a failed lock or a bad archive reaches the caller as an exception, unlike
    // the false that loading from a file gives.
    void procLoadWaveformDataFromSharedMemory(cLuaGGUIWindow& ioWindow, const tArgs& iArguments, tArgs&)
    {
        const char* proc = "loadWaveformDataFromSharedMemory";
        const int32_t key = keyArg(proc, iArguments, 1);
        // Reading needs the same lock as saving, so that the block is not rewritten by a saver
        // while the archive is being read.
        const std::shared_ptr<cResourceLock> lock = lockSharedWaveform(proc);
        const uint8_t* data =
            ioWindow.getIpc().getOrCreateSharedMemoryData(kSharedWaveformBlock, kSharedWaveformBytes);
        boost::iostreams::stream<boost::iostreams::array_source> in(reinterpret_cast<const char*>(data),
                                                                      size_t(kSharedWaveformBytes));
        // The block comes from another process: a damaged archive throws and leaves the entry as it was.
        WaveformDrawing::cWaveformData loaded;
        loaded.load(in);
        ioWindow.getCompositeState().fSavedWaves[key] = std::move(loaded);
    }
}

namespace QVR::GUI::ProcGroups
{
    void addWaveformDataProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        // Pairs each script name with its function; a new procedure needs only another row, since
        // the loop below binds them all to the window.
        const std::pair<const char*, tWindowProc> procs[] = {
            {"updateSavedLiveWaveformData", &procUpdateSavedLiveWaveformData},
            {"updateSavedStaticWaveformData", &procUpdateSavedStaticWaveformData},
            {"saveWaveformDataToFile", &procSaveWaveformDataToFile},
            {"loadWaveformDataFromFile", &procLoadWaveformDataFromFile},
            {"saveWaveformDataToSharedMemory", &procSaveWaveformDataToSharedMemory},
            {"loadWaveformDataFromSharedMemory", &procLoadWaveformDataFromSharedMemory},
        };
        for (const auto& entry : procs)
            ioHandlers.add(entry.first, bindWindowProc(iWindow, entry.second));
    }
}
