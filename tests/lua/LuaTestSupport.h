#pragma once
// A services object over temporary folders, a recording procedure listener and a fixture that
// makes a Model store with a connection, for the Lua host tests.

#include "TavrinGlobalsTestBase.h"
#include "TestSupport.h"
#include "platform/common/StringUtils.h"
#include "platform/common/Model.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/lua/LuaState.h"
#include "tavrin/lua/LuaWithModelConnection.h"
#include "tavrin/resources/TavrinResources.h"
#include "tavrin/storage/TavrinDatabases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace Lua
{
    // Lets test failures show values as Lua source.
    inline void PrintTo(const LuaValue& iValue, std::ostream* oStream)
    {
        try
        {
            *oStream << toLuaSource(iValue);
        }
        catch (const std::exception&)
        {
            *oStream << "(" << iValue.typeName() << ")";
        }
    }
}

namespace LuaTest
{
    // Each domain is a folder; a flat request finds a file by its name anywhere below it.
    class cFolderServices : public QVR::Test::cTavrinGlobalsTestBase
    {
    public:
        cFolderServices()
        {
            for (const char* domain : {"app", "luasystem", "user"})
                fFolders[domain] = QVR::Test::makeTempDir();
        }

        std::string folder(const std::string& iDomain) { return fFolders.at(iDomain); }
        void write(const std::string& iDomain, const std::string& iPath, const std::string& iContent)
        {
            QVR::Test::writeWholeFile(folder(iDomain) + "/" + iPath, iContent);
        }
        std::string read(const std::string& iDomain, const std::string& iPath)
        {
            return QVR::Test::readWholeFile(folder(iDomain) + "/" + iPath);
        }
        bool exists(const std::string& iDomain, const std::string& iPath)
        {
            return std::filesystem::exists(folder(iDomain) + "/" + iPath);
        }

        bool resourceExists(const char* iDomain, const char* iPath, bool iFlat) override
        {
            return !locate(iDomain, iPath, iFlat).empty();
        }
        std::string getFullPath(const char* iDomain, const char* iPath, bool iFlat) override
        {
            const std::string found = locate(iDomain, iPath, iFlat);
            return found.empty() ? folder(iDomain) + "/" + iPath : found;
        }
        std::vector<uint8_t>& getRawResource(const char* iDomain, const char* iPath, bool iFlat,
                                             std::vector<uint8_t>& oData) override
        {
            const std::string bytes = readResource(iDomain, iPath, iFlat);
            oData.assign(bytes.begin(), bytes.end());
            return oData;
        }
        std::string& getTextResource(const char* iDomain, const char* iPath, bool iFlat, std::string& oText) override
        {
            oText = readResource(iDomain, iPath, iFlat);
            return oText;
        }
        void saveRawResource(const char* iDomain, const char* iPath, bool, const void* iData, uint64_t iByteCount,
                             bool iAppend) override
        {
            if (fFailSaves)
                throw std::runtime_error("disk full");
            const std::string path = folder(iDomain) + "/" + iPath;
            std::string content = iAppend && std::filesystem::exists(path) ? QVR::Test::readWholeFile(path) : "";
            content.append(static_cast<const char*>(iData), static_cast<size_t>(iByteCount));
            QVR::Test::writeWholeFile(path, content);
        }
        void saveTextResource(const char* iDomain, const char* iPath, bool iFlat, const std::string& iText,
                              bool iAppend) override
        {
            saveRawResource(iDomain, iPath, iFlat, iText.data(), iText.size(), iAppend);
        }
        void removeResource(const char* iDomain, const char* iPath, bool iFlat) override
        {
            fRemoved.push_back(std::string(iDomain) + " " + iPath);
            if (fFailRemoves)
                throw std::runtime_error("access denied");
            const std::string found = locate(iDomain, iPath, iFlat);
            if (!found.empty())
                std::filesystem::remove(found);
        }
        int64_t getResourceSize(const char* iDomain, const char* iPath, bool iFlat) override
        {
            return static_cast<int64_t>(readResource(iDomain, iPath, iFlat).size());
        }
        std::string getResourceModifiedTime(const char*, const char*, bool) override { return "2026-12-15 - 07-30-00"; }
        std::string getResourceHash(const char* iDomain, const char* iPath, bool iFlat) override
        {
            return md5Hex(readResource(iDomain, iPath, iFlat));
        }
        void scanDomain(const char* iDomain, bool iForceRescan, bool iFurther) override
        {
            fScans.push_back(std::string(iDomain) + (iForceRescan ? " force" : "") + (iFurther ? " further" : ""));
        }
        void getFlatFileList(const char* iDomain, const char* iExtensions, bool iFlat, bool iForceRescan, bool,
                             std::vector<std::string>& oList) override
        {
            fListRequests.push_back(std::string(iDomain) + " " + iExtensions + (iFlat ? " flat" : "") +
                                    (iForceRescan ? " force" : ""));
            for (const auto& entry : std::filesystem::recursive_directory_iterator(folder(iDomain)))
                if (entry.is_regular_file() && entry.path().extension() == std::string(".") + iExtensions)
                    oList.push_back(iFlat ? entry.path().filename().string()
                                          : std::filesystem::relative(entry.path(), folder(iDomain)).string());
            std::sort(oList.begin(), oList.end());
        }
        bool hasRestarted() override { return fRestarted; }
        // Real connections over the same folders, made on first use.
        cTavrinDatabases& getDatabases() override
        {
            if (!fDatabases)
            {
                for (const auto& domain : fFolders)
                    fResources.setDomainPath(domain.first, utf8ToWide(domain.second + "/"));
                fDatabases = std::make_unique<cTavrinDatabases>(fResources);
            }
            return *fDatabases;
        }

        int fReads = 0;
        bool fFailSaves = false;
        bool fFailRemoves = false;
        bool fRestarted = false;
        std::vector<std::string> fRemoved;
        std::vector<std::string> fScans;
        std::vector<std::string> fListRequests;

    private:
        std::string readResource(const char* iDomain, const char* iPath, bool iFlat)
        {
            ++fReads;
            const std::string found = locate(iDomain, iPath, iFlat);
            if (found.empty())
                throw std::runtime_error(std::string("no such file ") + iDomain + "," + iPath);
            return QVR::Test::readWholeFile(found);
        }

        std::string locate(const std::string& iDomain, const std::string& iPath, bool iFlat)
        {
            const auto domain = fFolders.find(iDomain);
            if (domain == fFolders.end())
                return {};
            const std::filesystem::path direct = domain->second + "/" + iPath;
            if (std::filesystem::is_regular_file(direct))
                return direct.string();
            if (!iFlat)
                return {};
            for (const auto& entry : std::filesystem::recursive_directory_iterator(domain->second))
                if (entry.is_regular_file() && entry.path().filename() == std::filesystem::path(iPath).filename())
                    return entry.path().string();
            return {};
        }

        std::map<std::string, std::string> fFolders;
        cIOResourceInstance fResources;
        std::unique_ptr<cTavrinDatabases> fDatabases;
    };

    // Records every call; answers through a handler the test sets.
    class cRecordingListener : public iHardCodedLuaListener
    {
    public:
        void proc(const std::string& iName, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults) override
        {
            fNames.push_back(iName);
            fArguments.push_back(iArguments);
            if (fHandler)
                fHandler(iName, iArguments, oResults);
        }
        std::function<void(const std::string&, const Lua::LuaValueList&, Lua::LuaValueList&)> fHandler;
        std::vector<std::string> fNames;
        std::vector<Lua::LuaValueList> fArguments;
    };

    // A store with a few objects and a connection over the folder services. The base script
    // defines luaModelChange (recording user ids in "changes") and luaErrorFunc.
    class cConnectionTest : public ::testing::Test
    {
    protected:
        static constexpr const char* kBaseScript =
            "changes = {}\n"
            "function luaModelChange(id) changes[#changes + 1] = id end\n"
            "function luaErrorFunc(message) return 'handled: ' .. tostring(message) end\n";

        void SetUp() override
        {
            QVR::LuaHostDetail::forgetBaseScriptForTesting();
            fServices = std::make_shared<cFolderServices>();
            fServices->write("luasystem", "BaseSystem.lua", kBaseScript);
            fStore = Model::makeStore(200);
            fGain = fStore->declare("Gain", Model::kKindFloat);
            fTitle = fStore->declare("Title", Model::kKindString);
        }

        std::shared_ptr<cLuaWithModelConnection>& connect(bool iWithCustomHandle = false)
        {
            if (!fConnection)
                fConnection = createLuaWithModelConnection(fStore, fServices, &fListener, iWithCustomHandle, true);
            return fConnection;
        }

        // Runs the code as an entry point of the connection and returns its results.
        Lua::LuaValueList run(const std::string& iCode)
        {
            Lua::LuaValueList results;
            connect()->doString(results, iCode, "", "");
            return results;
        }
        Lua::LuaValue first(const std::string& iCode)
        {
            const Lua::LuaValueList results = run(iCode);
            return results.empty() ? Lua::LuaValue() : results[0];
        }
        // The message of the error the statement raises inside pcall ("" when it raises none).
        std::string errorOf(const std::string& iStatement)
        {
            const Lua::LuaValueList results =
                run("local ok, message = pcall(function() " + iStatement + " end)\n"
                    "if ok then return '' end return tostring(message)");
            return results.at(0).asString();
        }
        std::vector<double> changes()
        {
            std::vector<double> ids;
            const Lua::LuaValue table = first("return changes");
            for (const auto& entry : table.asTable())
                ids.push_back(entry.second.asNumber());
            return ids;
        }

        std::shared_ptr<cFolderServices> fServices;
        Model::tStore fStore;
        int fGain = -1;
        int fTitle = -1;
        cRecordingListener fListener;
        std::shared_ptr<cLuaWithModelConnection> fConnection;
    };
}
