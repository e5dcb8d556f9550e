/*
 * Installs a factory that builds the real globals object once the temporary folders stand, and
 * takes it away before they go, so no later test can create services through it.
 */
#pragma once
// A real services object over a fresh temporary folder tree, for the beat database's files.

#include "BeatsTestSupport.h"
#include "ServicesTestSupport.h"

#include "tavrin/beats/BeatsDB.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/services/TavrinLogInitializer.h"

#include <fstream>
#include <sstream>

namespace BeatsTest
{
    class cBeatsFiles : public QVR::Test::cHermeticFolders
    {
    protected:
        void SetUp() override
        {
            cHermeticFolders::SetUp();
            setTavrinGlobalsFactory([] { return std::make_shared<cTavrinGlobals>(getTavrinLogInitializer()); });
        }
        void TearDown() override
        {
            setTavrinGlobalsFactory(nullptr);
            cHermeticFolders::TearDown();
        }

        static std::string readFile(const std::string& iPath)
        {
            // Binary mode keeps line ends as they are in the file. A file that cannot be opened
            // reads as empty text.
            std::ifstream in(iPath, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }
    };

}
