/*
 * Serves resources from disk: a domain and a spec are joined below one root folder into a plain
 * file path. The fixture makes that root, builds the services object on it and installs a factory
 * that returns this same object on each call. What a test puts down through writeResource is
 * therefore what a later lookup finds. A derived fixture with its own SetUp has to call this one
 * first.
 */
#pragma once
// A services object whose domains are real folders of a temporary tree, installed as the process's
// services object while the fixture lives.

#include "TavrinGlobalsTestBase.h"
#include "TestSupport.h"

#include <atomic>
#include <filesystem>

namespace QVR::Test
{
    class cFolderGlobals : public cTavrinGlobalsTestBase
    {
    public:
        explicit cFolderGlobals(std::string iRoot) : fRoot(std::move(iRoot)) {}

        std::string pathOf(const char* iDomain, const char* iSpec) const
        {
            return fRoot + "/" + iDomain + "/" + iSpec;
        }
        bool resourceExists(const char* iDomain, const char* iSpec, bool) override
        {
            return std::filesystem::is_regular_file(pathOf(iDomain, iSpec));
        }
        std::string& getTextResource(const char* iDomain, const char* iSpec, bool, std::string& oText) override
        {
            // Counted before the check, so a read that then throws for a missing file is counted
            // too.
            ++fTextReads;
            if (!resourceExists(iDomain, iSpec, false))
                throw std::runtime_error(std::string("no such file ") + iDomain + "," + iSpec);
            oText = readWholeFile(pathOf(iDomain, iSpec));
            return oText;
        }
        std::string getFullPath(const char* iDomain, const char* iSpec, bool) override
        {
            return pathOf(iDomain, iSpec);
        }

        std::atomic<int> fTextReads{0};

    private:
        std::string fRoot;
    };

    class cFolderGlobalsTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fRoot = makeTempDir();
            fGlobals = std::make_shared<cFolderGlobals>(fRoot);
            std::shared_ptr<iTavrinGlobals> held = fGlobals;
            // The lambda keeps its own reference, so the object lives as long as the factory does.
            fPrevious = setTavrinGlobalsFactory([held] { return held; });
        }
        void TearDown() override { setTavrinGlobalsFactory(fPrevious); }

        void writeResource(const char* iDomain, const char* iSpec, const std::string& iText)
        {
            writeWholeFile(fGlobals->pathOf(iDomain, iSpec), iText);
        }

        std::string fRoot;
        std::shared_ptr<cFolderGlobals> fGlobals;
        tTavrinGlobalsFactory fPrevious;
    };
}
