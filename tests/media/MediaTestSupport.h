#pragma once
// A hermetic folder tree with a real services object installed as the process's one, and audio files
// written into the "app" domain with libsndfile and the TQAC test writer.

#include "services/ServicesTestSupport.h"

#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/services/TavrinLogInitializer.h"

#include "SoundFileWriter.h"

#include <sndfile.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace QVR::Test
{
    class cMediaFixture : public cHermeticFolders
    {
    protected:
        void SetUp() override
        {
            cHermeticFolders::SetUp();
            fApp = domainFolder("app");
            writeFile(domainFolder("luasystem") + "sys.luainit", "");
            fGlobals = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
            std::shared_ptr<iTavrinGlobals> globals = fGlobals;
            fPreviousFactory = setTavrinGlobalsFactory([globals] { return globals; });
        }

        void TearDown() override
        {
            setTavrinGlobalsFactory(fPreviousFactory);
            fGlobals.reset();
            cHermeticFolders::TearDown();
        }

        // Interleaved values into a file of the app domain; iFormat is libsndfile's format word.
        void writeSound(const std::string& iName, int iFormat, int iChannels, int iRate,
                        const std::vector<float>& iInterleaved)
        {
            writeSoundFile(fApp + iName, iFormat, iChannels, iRate, iInterleaved);
        }

        void writeBytes(const std::string& iName, const std::vector<uint8_t>& iBytes)
        {
            writeFile(fApp + iName, std::string(iBytes.begin(), iBytes.end()));
        }

        std::string fApp;
        std::shared_ptr<cTavrinGlobals> fGlobals;
        tTavrinGlobalsFactory fPreviousFactory;
    };

    template <typename tCall>
    std::string errorOf(tCall&& iCall)
    {
        try
        {
            iCall();
        }
        catch (const std::exception& exception)
        {
            return exception.what();
        }
        return "";
    }
}
