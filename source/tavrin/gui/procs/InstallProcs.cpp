// Installs, copies and digests of resources, and the install locks of other processes.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/ProgressHandler.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/Exceptions.h"
#include "platform/common/FileWorkWatch.h"
#include "platform/common/StringUtils.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/net/CurlBridge.h"
#include "tavrin/services/AppCommandLine.h"

#include <chrono>
#include <memory>
#include <stdexcept>

using QVR::GUI::procArg;

namespace
{
    // Unpacks, moves and removals tell their files as progress under the job's prefix: item progress
    // the bytes done of all, progress the files done of all, the item description "<done> of <all>
    // files" and the pass description what is done ("unpack", "copy", "remove"). Where the work may
    // stop, a stop of the job ends it between two files; once it has, the work's clean-up goes on to
    // its end.
    class cFileWorkProgress : public QVR::iFileWorkWatch
    {
    public:
        cFileWorkProgress(cLuaGGUIWindow& iWindow, const std::string& iPrefix)
            : fProgress(iWindow.getStore(), iPrefix, iWindow.getObserverHandle(), nullptr),
              fCheckStop(iWindow.getCheckStop())
        {
        }

        void beginWork(const std::string& iWhat, uint64_t iFiles, uint64_t iBytes) override
        {
            fWhat = iWhat;
            fFiles = iFiles;
            fBytes = iBytes;
            fFilesDone = fBytesDone = 0;
            tell();
        }

        void fileDone(uint64_t iBytes, bool iMayStop) override
        {
            ++fFilesDone;
            fBytesDone += iBytes;
            // A report a few times a second is enough for the eye; the last one always goes.
            const auto now = std::chrono::steady_clock::now();
            if (fFilesDone >= fFiles || now - fToldAt >= std::chrono::milliseconds(100))
                tell();
            if (!iMayStop || fStopped)
                return;
            try
            {
                fCheckStop.checkStop();
            }
            catch (...)
            {
                fStopped = true;
                tell();
                throw;
            }
        }

    private:
        void tell()
        {
            fToldAt = std::chrono::steady_clock::now();
            const uint64_t files = std::max<uint64_t>(fFiles, fFilesDone);
            const float share =
                fBytes > 0 ? float(std::min(fBytesDone, fBytes)) / float(fBytes) : (files > 0 ? 0.0f : 1.0f);
            fProgress.setProgress(share, fFilesDone, std::max<uint64_t>(files, 1),
                                  std::to_string(fFilesDone) + " of " + std::to_string(files) + " files", 0, 1, fWhat);
        }

        Model::cProgressHandler fProgress;
        Model::iCheckStop& fCheckStop;
        std::string fWhat;
        uint64_t fFiles = 0, fBytes = 0, fFilesDone = 0, fBytesDone = 0;
        std::chrono::steady_clock::time_point fToldAt;
        bool fStopped = false;
    };

    // The progress of a table-form call (a job's), which then tells its files; a call by name tells nothing.
    std::unique_ptr<cFileWorkProgress> makeFileWorkProgress(cLuaGGUIWindow& iWindow,
                                                            const Lua::LuaValueList& iArguments)
    {
        if (procArg(iArguments, 0).type() != Lua::eLuaType_table)
            return nullptr;
        return std::make_unique<cFileWorkProgress>(iWindow, QVR::GUI::progressPrefix(iArguments));
    }

    void procInstallResource(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const std::string destinationDomain = procArg(iArguments, 1).asString();
        const std::string destinationPath = procArg(iArguments, 2).asString();
        const std::string sourceDomain = procArg(iArguments, 3).asString();
        const std::string sourcePath = procArg(iArguments, 4).asString();
        const bool copy = procArg(iArguments, 5).asBoolean();
        const bool skipIfPresent = procArg(iArguments, 6).asBoolean();
        const bool unzip = procArg(iArguments, 7).asBoolean();
        if (destinationDomain.empty())
            THROW(std::runtime_error("cGGUI::proc('installResource') : no domain!"));
        // The install program is waited for; a stop of the job ends it, and the job then ends as
        // stopped (the install's error, which says so, is in the log). So does an unpack or move
        // stopped between two files, which leaves the destination as it was.
        const std::unique_ptr<cFileWorkProgress> progress = makeFileWorkProgress(iWindow, iArguments);
        const QVR::cFileWorkScope watched(progress.get());
        try
        {
            QVR::GUI::requireServices()->installResource(destinationDomain.c_str(), destinationPath.c_str(),
                                                         sourceDomain.c_str(), sourcePath.c_str(), copy, skipIfPresent,
                                                         unzip, &iWindow.getCheckStop());
        }
        catch (const cCheckStopExecutor::xStopExecutor&)
        {
            throw;
        }
        catch (...)
        {
            iWindow.getCheckStop().checkStop();
            throw;
        }
    }

    // A file or a folder with everything in it removed, as the script method removeResource does,
    // as a job that tells the files removed. It never stops half way: a stop waits for its end.
    void procRemoveResource(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const std::string domain = procArg(iArguments, 1).asString();
        const std::string path = procArg(iArguments, 2).asString();
        const bool flat = procArg(iArguments, 3).asBoolean();
        if (domain.empty())
            THROW(std::runtime_error("cGGUI::proc('removeResource') : no domain!"));
        const std::unique_ptr<cFileWorkProgress> progress = makeFileWorkProgress(iWindow, iArguments);
        const QVR::cFileWorkScope watched(progress.get());
        const QVR::cUnstoppableFileWork unstoppable;
        QVR::GUI::requireServices()->removeResource(domain.c_str(), path.c_str(), flat);
    }

    void procGetResourceHash(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string domain = procArg(iArguments, 1).asString();
        const std::string path = procArg(iArguments, 2).asString();
        if (domain.empty())
            THROW(std::runtime_error("cGGUI::proc('getResourceHash') : no domain!"));
        oResults.push_back(Lua::LuaValue(QVR::GUI::requireServices()->getResourceFileHash(domain.c_str(), path.c_str())));
    }

    void procGetResourceHashSha256(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        QVR::GUI::requireProcArgs(iArguments, 4);
        const std::string domain = iArguments[1].asString();
        const std::string path = iArguments[2].asString();
        const bool flat = iArguments[3].asBoolean();
        std::vector<uint8_t> bytes;
        QVR::GUI::requireServices()->getRawResource(domain.c_str(), path.c_str(), flat, bytes);
        oResults.push_back(Lua::LuaValue(QVR::sha256Base64(bytes.data(), bytes.size())));
    }

    void procCopyResource(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string destinationDomain = procArg(iArguments, 1).asString();
        const std::string destinationPath = procArg(iArguments, 2).asString();
        const std::string sourceDomain = procArg(iArguments, 3).asString();
        const std::string sourcePath = procArg(iArguments, 4).asString();
        const bool skipIfPresent = procArg(iArguments, 5).asBoolean();
        const bool flat = procArg(iArguments, 6).asBoolean();
        const bool sourceFlat = iArguments.size() >= 8 ? iArguments[7].asBoolean() : flat;
        if (destinationDomain.empty())
            THROW(std::runtime_error("cGGUI::proc('copyResource') : no domain!"));
        // The script gets nothing on success and the reason on failure.
        try
        {
            std::shared_ptr<iTavrinGlobals> globals = QVR::GUI::requireServices();
            if (sourceFlat == flat)
            {
                globals->copyResource(destinationDomain.c_str(), destinationPath.c_str(), sourceDomain.c_str(),
                                      sourcePath.c_str(), skipIfPresent, flat);
                return;
            }
            std::vector<uint8_t> bytes;
            globals->getRawResource(sourceDomain.c_str(), sourcePath.c_str(), sourceFlat, bytes);
            globals->saveRawResource(destinationDomain.c_str(), destinationPath.c_str(), flat, bytes.data(),
                                     bytes.size(), false);
        }
        catch (const std::exception& error)
        {
            oResults.push_back(Lua::LuaValue(std::string(error.what())));
        }
        catch (...)
        {
            oResults.push_back(Lua::LuaValue("copyResource: unknown exception"));
        }
    }
}

namespace QVR::GUI::ProcGroups
{
    void addInstallProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        auto bound = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        ioHandlers.add("installResource", bound(&procInstallResource));
        ioHandlers.add("removeResource", bound(&procRemoveResource));
        ioHandlers.add("getResourceHash", bound(&procGetResourceHash));
        ioHandlers.add("getResourceHashSha256", bound(&procGetResourceHashSha256));
        ioHandlers.add("getHash", [](const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults) {
            oResults.push_back(Lua::LuaValue(md5Hex(procArg(iArguments, 1).asString())));
        });
        ioHandlers.add("copyResource", bound(&procCopyResource));
        ioHandlers.add("isAnyInstallProductRunning", [](const Lua::LuaValueList&, Lua::LuaValueList& oResults) {
            oResults.push_back(Lua::LuaValue(QVR::GUI::requireServices()->isAnyInstallProductRunning()));
        });
        ioHandlers.add("isMainAppRunning", [](const Lua::LuaValueList&, Lua::LuaValueList& oResults) {
            oResults.push_back(Lua::LuaValue(QVR::GUI::requireServices()->isInstallLockHeld(getMainAppLockId())));
        });
        ioHandlers.add("getInstallLockId", [](const Lua::LuaValueList&, Lua::LuaValueList& oResults) {
            oResults.push_back(Lua::LuaValue(QVR::GUI::requireServices()->getInstallLockId()));
        });
    }
}
