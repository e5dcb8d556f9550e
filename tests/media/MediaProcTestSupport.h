#pragma once
// A GUI window over a real services object whose "app" domain holds audio files written with
// libsndfile; scripts call the media procedures through cpp:proc on the window's real Lua state.

#include "GuiTestSupport.h"

#include "SoundFileWriter.h"

#include <sndfile.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace QVR::Test
{
    struct cSoundFile
    {
        int fChannels = 0;
        int fRate = 0;
        int fFormat = 0;
        std::vector<float> fInterleaved;
        size_t frames() const { return fChannels > 0 ? fInterleaved.size() / size_t(fChannels) : 0; }
    };

    class cMediaProcTest : public GuiTest::cGuiWindowTest
    {
    protected:
        void SetUp() override
        {
            cGuiWindowTest::SetUp();
            writeApp("GUIBoot.lua", "");
            fApp = domainFolder("app");
            makeWindow();
        }

        // Interleaved values into a file of the app domain; iFormat is libsndfile's format word.
        void writeSound(const std::string& iName, int iFormat, int iChannels, int iRate,
                        const std::vector<float>& iInterleaved)
        {
            writeSoundFile(fApp + iName, iFormat, iChannels, iRate, iInterleaved);
        }

        void writeFloatWav(const std::string& iName, int iChannels, int iRate, const std::vector<float>& iInterleaved)
        {
            writeSound(iName, SF_FORMAT_WAV | SF_FORMAT_FLOAT, iChannels, iRate, iInterleaved);
        }

        // A file of the app domain read back with libsndfile.
        cSoundFile readSound(const std::string& iName)
        {
            SF_INFO info{};
            SNDFILE* file = sf_open((fApp + iName).c_str(), SFM_READ, &info);
            if (!file)
                throw std::runtime_error("sf_open " + iName + ": " + sf_strerror(nullptr));
            cSoundFile sound;
            sound.fChannels = info.channels;
            sound.fRate = info.samplerate;
            sound.fFormat = info.format;
            sound.fInterleaved.resize(size_t(info.frames) * size_t(info.channels));
            sf_readf_float(file, sound.fInterleaved.data(), info.frames);
            sf_close(file);
            return sound;
        }

        std::string appFileBytes(const std::string& iName)
        {
            std::ifstream file(fApp + iName, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }

        bool appFileExists(const std::string& iName) { return std::filesystem::exists(fApp + iName); }

        // The error text of a script line run under pcall; empty when it did not fail.
        std::string scriptError(const std::string& iCall)
        {
            const Lua::LuaValueList results = lua("local ok, e = pcall(function() " + iCall +
                                                  " end) if ok then return '' end return tostring(e)");
            return results.empty() ? std::string("(no result)") : results[0].asString();
        }

        std::vector<float> floatArrayOf(const char* iName)
        {
            std::vector<float> values;
            Model::readFloatArray(fStore, fStore->find(iName), values);
            return values;
        }

        std::string bytesOf(const char* iName)
        {
            const int id = fStore->find(iName);
            std::string bytes(size_t(std::max(fStore->getStringLength(id), 0)), '\0');
            bytes.resize(size_t(fStore->getStringBytes(id, &bytes[0], int(bytes.size()))));
            return bytes;
        }

        void declareString(const char* iName) { Model::findOrCreateString(fStore, iName, "", false); }
        void declareFloat(const char* iName) { Model::findOrCreateFloat(fStore, iName, 0.0f, false); }

        std::string fApp;
    };
}
