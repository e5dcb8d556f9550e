#pragma once
// The fixture the editor window tests share: window-manager atoms read before JUCE opens the display,
// a hermetic user folder with OpenGL switched off, and the program's services factory installed.
// Derived fixtures release their editors before calling TearDown.

#include "ScreenCapture.h"
#include "../services/ServicesTestSupport.h"

#include "tavrin/services/TavrinGlobals.h"

#include <memory>

namespace QVR::Test
{
    class cEditorWindowFixture : public cHermeticFolders
    {
    protected:
        static void SetUpTestSuite() { sAtoms = std::make_unique<cWindowManagerAtoms>(); }
        static void TearDownTestSuite() { sAtoms.reset(); }
        static inline std::unique_ptr<cWindowManagerAtoms> sAtoms;

        void SetUp() override
        {
            cHermeticFolders::SetUp();
            overrideSystemPath("user", utf8ToWide(fRoot + "/user/"));
            writeFile(domainFolder("user") + "Settings/no_opengl.txt", "test");
            fPreviousFactory = setTavrinGlobalsFactory(&createTavrinGlobals);
        }
        void TearDown() override
        {
            resetTavrinGlobals();
            setTavrinGlobalsFactory(fPreviousFactory);
            cHermeticFolders::TearDown();
        }

    private:
        tTavrinGlobalsFactory fPreviousFactory;
    };
}
