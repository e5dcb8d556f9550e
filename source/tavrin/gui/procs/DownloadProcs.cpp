// Downloads into resource files or texts, with their progress values, and the download manager's
// byte counter and speed as Model values the scripts read on every tick.

#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/Exceptions.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/net/TransferLimits.h"

#include <juce_core/juce_core.h>

#include <stdexcept>

using QVR::GUI::procArg;
using QVR::GUI::progressPrefix;

namespace
{
    void setFloatByName(const Model::tStore& iStore, const char* iName, float iValue)
    {
        int id = iStore->find(iName);
        if (id < 0)
            id = iStore->declare(iName, Model::kKindFloat);
        iStore->setFloat(id, iValue);
    }

    float getFloatByName(const Model::tStore& iStore, const char* iName)
    {
        const int id = iStore->find(iName);
        return id < 0 ? 0.0f : iStore->getFloat(id);
    }

    // A transfer that failed because its job was asked to stop ends the job as stopped, with no
    // digest: what is on disk is a part to resume, never a result to compare.
    template <typename tTransfer>
    auto runTransfer(cLuaGGUIWindow& iWindow, tTransfer&& iTransfer) -> decltype(iTransfer())
    {
        try
        {
            return iTransfer();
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

    void procDownloadResource(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments,
                              Lua::LuaValueList& oResults)
    {
        const std::string domain = procArg(iArguments, 1).asString();
        const std::string path = procArg(iArguments, 2).asString();
        const std::string url = procArg(iArguments, 3).asString();
        const bool resume = iArguments.size() > 4 && iArguments[4].asBoolean();
        if (domain.empty())
            THROW(std::runtime_error("cGGUI::proc('downloadResource') : no domain!"));
        Model::cProgressHandler progress(iWindow.getStore(), progressPrefix(iArguments), iWindow.getObserverHandle(),
                                         &iWindow.getCheckStop());
        const std::string digest = runTransfer(iWindow, [&] {
            return QVR::GUI::requireServices()->downloadResource(&progress, domain.c_str(), path.c_str(), url.c_str(), resume);
        });
        oResults.push_back(Lua::LuaValue(digest));
    }

    void procDownloadResourceToText(cLuaGGUIWindow& iWindow, const Lua::LuaValueList& iArguments,
                                    Lua::LuaValueList& oResults)
    {
        const std::string url = procArg(iArguments, 1).asString();
        Model::cProgressHandler progress(iWindow.getStore(), progressPrefix(iArguments), iWindow.getObserverHandle(),
                                         &iWindow.getCheckStop());
        const std::pair<std::string, std::string> received =
            runTransfer(iWindow, [&] { return QVR::GUI::requireServices()->downloadResourceToText(&progress, url.c_str()); });
        // Decoded as the toolkit decodes raw data: a UTF-8 byte-order mark is dropped.
        const std::string& body = received.first;
        oResults.push_back(
            Lua::LuaValue(juce::String::createStringFromData(body.data(), static_cast<int>(body.size())).toStdString()));
        oResults.push_back(Lua::LuaValue(received.second));
    }

    void procUpdateDownloadProgressParams(cLuaGGUIWindow& iWindow, const Lua::LuaValueList&, Lua::LuaValueList&)
    {
        uint64_t total = 0;
        uint32_t speed = 0;
        QVR::GUI::requireServices()->getDownloadStats(total, speed);
        // From 1 KiB/s on the published speed moves in whole KiB/s.
        if (speed >= 1024)
            speed &= ~uint32_t(1023);
        setFloatByName(iWindow.getStore(), "TotalBytesDownloaded", static_cast<float>(total));
        setFloatByName(iWindow.getStore(), "CurrentDownloadSpeed", static_cast<float>(speed));
        // The pace every figure a script tells is given from, the one the stall line gives too: the
        // newest transfer's over its last two seconds, -1 while it is not known.
        setFloatByName(iWindow.getStore(), "DownloadRecentBytesPerSecond",
                       static_cast<float>(QVR::GUI::requireServices()->getRecentDownloadBytesPerSecond()));
        // The least pace a download keeps and the seconds it is measured over, so that a script can
        // tell a slow try while it lasts and when the transfer gives it up.
        const QVR::cTransferLimits limits = QVR::transferLimits();
        setFloatByName(iWindow.getStore(), "DownloadSlowBytesPerSecond", static_cast<float>(limits.fSlowBytesPerSecond));
        setFloatByName(iWindow.getStore(), "DownloadSlowSeconds", static_cast<float>(limits.fSlowSeconds));
    }

    void procGetDownloadProgress(cLuaGGUIWindow& iWindow, const Lua::LuaValueList&, Lua::LuaValueList& oResults)
    {
        for (const char* name : {"TotalBytesDownloaded", "CurrentDownloadSpeed", "DownloadResource_ItemProgress"})
            oResults.push_back(Lua::LuaValue(getFloatByName(iWindow.getStore(), name)));
    }

    void procResetDownloadProgress(cLuaGGUIWindow& iWindow, const Lua::LuaValueList&, Lua::LuaValueList&)
    {
        QVR::GUI::requireServices()->resetDownloadStats();
        for (const char* name : {"TotalBytesDownloaded", "CurrentDownloadSpeed", "DownloadResource_ItemProgress"})
            setFloatByName(iWindow.getStore(), name, 0.0f);
    }
}

namespace QVR::GUI::ProcGroups
{
    void addDownloadProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        auto bound = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        ioHandlers.add("downloadResource", bound(&procDownloadResource));
        ioHandlers.add("downloadResourceToText", bound(&procDownloadResourceToText));
        ioHandlers.add("downloadCounterReset",
                       [](const Lua::LuaValueList&, Lua::LuaValueList&) { QVR::GUI::requireServices()->resetDownloadStats(); });
        ioHandlers.add("updateDownloadProgressParams", bound(&procUpdateDownloadProgressParams));
        ioHandlers.add("getDownloadProgress", bound(&procGetDownloadProgress));
        ioHandlers.add("resetDownloadProgress", bound(&procResetDownloadProgress));
    }
}
