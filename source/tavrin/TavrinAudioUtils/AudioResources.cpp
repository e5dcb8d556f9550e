/*
 * Loads audio, or just its frame count, channels and rate, from a named resource. The path's
 * extension is looked at first, and for samples the rate argument then decides between a whole
 * audio file and a raw float range. Each route ends in a cAudioSample or a cAudioSampleInfo built
 * from data read during that call. Resources that cannot be opened and ranges that do not fit end
 * in exceptions carrying the domain and path.
 */
#include "AudioResources.h"

#include "platform/common/Exceptions.h"
#include "tavrin/archives/ResourceCatalog.h"
#include "tavrin/codec/TQACReader.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace QVR
{
    namespace
    {
        // iFunction is the public function's name, put in front of the message so that the log
        // tells which call failed. The stream returned is not null.
        std::shared_ptr<iQZResourceInputStream> openOrThrow(const char* iFunction, const std::string& iDomain,
                                                            const std::string& iPath, bool iFlat)
        {
            std::shared_ptr<iQZResourceInputStream> stream =
                getTavrinGlobals()->openResource(iDomain.c_str(), iPath.c_str(), iFlat);
            if (!stream)
                THROW(std::runtime_error(std::string(iFunction) + ": could not open " + iDomain + "," + iPath));
            return stream;
        }

        cAudioSample decodeTQAC(const std::shared_ptr<iQZResourceInputStream>& iStream)
        {
            cTQACReader reader(iStream, nullptr);
            // decodeAll gives the left frames then the right ones: planar already.
            const std::vector<float> values = reader.decodeAll(false);
            // Only mono and stereo come out of this route, and the channel count must agree with
            // the planar layout of the values. The last argument is false here and for raw floats,
            // which are planar too.
            return cAudioSample(values, reader.isMono() ? 1 : 2, static_cast<int32_t>(reader.getSampleRate()),
                                false);
        }

        cAudioSample decodeFile(iQZResourceInputStream& iStream)
        {
            std::vector<uint8_t> bytes;
            readAll(iStream, bytes);
            return cAudioSample(int64_t(bytes.size()), bytes.data());
        }

        cAudioSample readRawFloats(iQZResourceInputStream& iStream, const std::string& iDomain,
                                   const std::string& iPath, int32_t iFirstFrame, int32_t iFrameCount,
                                   int32_t iChannels, int32_t iSampleRate)
        {
            // Built before the checks because all three failures below quote it.
            const std::string range = " (first frame " + std::to_string(iFirstFrame) + ", " +
                                      std::to_string(iFrameCount) + " frames, " + std::to_string(iChannels) +
                                      " channels) of " + iDomain + "," + iPath;
            if (iChannels < 1 || iFirstFrame < 0 || iFrameCount < 0)
                THROW(std::invalid_argument("getAudioSampleFromTavrinResource: invalid raw range" + range));
            // Widened to 64 bits before multiplying, since byte offsets can pass the 32-bit range.
            // First frame 1000, 500 frames and 2 channels give offset 8000 and 1000 values, so the
            // resource must hold at least 12000 bytes.
            const int64_t offset = int64_t(iFirstFrame) * iChannels * 4;
            const int64_t count = int64_t(iFrameCount) * iChannels;
            const int64_t size = iStream.getSize();
            // The offset is compared with the size first, so size - offset is not negative in the
            // last test. A negative size is refused as well.
            if (size < 0 || offset > size || count * 4 > size - offset)
                THROW(std::runtime_error("getAudioSampleFromTavrinResource: raw range past the stored data" + range));
            std::vector<float> values(static_cast<size_t>(count));
            // An empty range is valid and gives a sample without frames; the stream is then not
            // read.
            if (count > 0)
            {
                std::vector<uint8_t> bytes(static_cast<size_t>(count) * 4);
                if (iStream.readAt(offset, count * 4, bytes.data()) != count * 4)
                    THROW(std::runtime_error("getAudioSampleFromTavrinResource: short read of raw range" + range));
                // Little-endian on every platform this runs on.
                std::memcpy(values.data(), bytes.data(), bytes.size());
            }
            return cAudioSample(values, iChannels, iSampleRate, false);
        }
    }

    std::string getLowerExtension(const std::string& iPath)
    {
        // Searches the whole path, folders included: "kits/Snare.WAV" gives ".wav", but
        // "kits.v2/snare" gives ".v2/snare", which matches no known type.
        const size_t dot = iPath.rfind('.');
        if (dot == std::string::npos)
            return {};
        std::string extension = iPath.substr(dot);
        for (char& c : extension)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        return extension;
    }

    cAudioSample getAudioSampleFromTavrinResource(const std::string& iDomain, const std::string& iPath, bool iFlat,
                                                  int32_t iFirstFrame, int32_t iFrameCount, int32_t iChannels,
                                                  int32_t iSampleRate)
    {
        std::shared_ptr<iQZResourceInputStream> stream =
            openOrThrow("getAudioSampleFromTavrinResource", iDomain, iPath, iFlat);
        // Tested before the sample rate, so a TQAC resource is decoded whole and its frame range,
        // channel count and rate arguments have no effect.
        if (getLowerExtension(iPath) == ".tqac")
            return decodeTQAC(stream);
        // Only -1 selects a whole file. Any other rate, 0 included, leads to the raw range and is
        // passed on to the sample as given.
        if (iSampleRate == -1)
            return decodeFile(*stream);
        return readRawFloats(*stream, iDomain, iPath, iFirstFrame, iFrameCount, iChannels, iSampleRate);
    }

    cAudioSampleInfo getAudioSampleInfoFromTavrinResource(const std::string& iDomain, const std::string& iPath,
                                                          bool iFlat)
    {
        const std::string extension = getLowerExtension(iPath);
        if (extension == ".tqac")
        {
            // The channel count follows the same rule as decodeTQAC(), so the info agrees with the
            // sample decoded from the same resource.
            cTQACReader reader(openOrThrow("getAudioSampleInfoFromTavrinResource", iDomain, iPath, iFlat), nullptr);
            return {reader.getNumFrames(), reader.isMono() ? 1 : 2, static_cast<int32_t>(reader.getSampleRate())};
        }
        if (extension == ".wav")
        {
            // Unlike the TQAC branch, this one loads the resource's bytes into memory before the
            // info is taken from them.
            std::vector<uint8_t> bytes;
            getTavrinGlobals()->getRawResource(iDomain.c_str(), iPath.c_str(), iFlat, bytes);
            return getAudioSampleInfoFromMemory(int64_t(bytes.size()), bytes.data());
        }
        // Decided from the path alone, before anything is opened, so an unsupported type gives
        // this message even when the resource does not exist.
        THROW(std::runtime_error("getAudioSampleInfoFromTavrinResource: not a .tqac or .wav file: " + iPath));
    }
}
