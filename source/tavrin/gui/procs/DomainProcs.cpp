// The folders behind resource domains and system domains, free space, folder tests, permission
// checks and repairs, the folder and file dialogs, and domains kept in SQLite or a write buffer.

#include "FileDialogs.h"
#include "tavrin/gui/window/LuaGGUIWindow.h"
#include "ProcArgs.h"
#include "ProcGroups.h"
#include "tavrin/gui/window/WindowProcBinding.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "tavrin/resources/IOResourceInstance.h"
#include "tavrin/resources/TavrinResources.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>

using QVR::GUI::procArg;

namespace
{
    // Gives the handlers the resource service as a reference, so none of them tests for null. It
    // is asked for anew on each call and a missing one throws, which ends the calling handler
    // before it adds a result.
    iIOResourceInstance& resources()
    {
        iIOResourceInstance* instance = QVR::GUI::requireServices()->getIOResourceInstance();
        if (instance == nullptr)
            THROW(std::runtime_error("no resource service"));
        return *instance;
    }

    void procGetDomainPath(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        // Kept in a local so that the pointer from c_str() stays valid for the whole call below.
        const std::string domain = procArg(iArguments, 1).asString();
        // Paths are wide inside the program and UTF-8 in the scripts, so each crossing converts:
        // to UTF-8 here, to wide in procSetDomainPath.
        oResults.push_back(Lua::LuaValue(ConvertToUTF8(resources().getResourcePath(domain.c_str(), nullptr))));
    }

    void procSetDomainPath(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const std::string domain = procArg(iArguments, 1).asString();
        const std::string folder = procArg(iArguments, 2).asString();
        resources().setDomainPath(domain, utf8ToWide(folder));
    }

    // Needs no window and so has no window parameter, which is why addDomainProcs registers it
    // without binding.
    void procGetSystemPath(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        oResults.push_back(Lua::LuaValue(ConvertToUTF8(getSystemPath(procArg(iArguments, 1).asString()))));
    }

    void procOverrideSystemPath(const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        const std::string domain = procArg(iArguments, 1).asString();
        const std::string folder = procArg(iArguments, 2).asString();
        // Logged before the override, so the log names the domain and folder even if the call
        // below throws.
        LOG_INFO("Overriding system domain \"%s\" with path \"%s\"", domain.c_str(), folder.c_str());
        overrideSystemPath(domain, utf8ToWide(folder));
    }

    void procGetFreeDiskSpace(const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string folder = procArg(iArguments, 1).asString();
        // A double holds whole byte counts exactly up to 2^53; larger ones may be rounded.
        oResults.push_back(Lua::LuaValue(static_cast<double>(resources().getFreeDiskSpace(folder.c_str()))));
    }

    void procIsFolder(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string domain = procArg(iArguments, 1).asString();
        const std::string path = procArg(iArguments, 2).asString();
        oResults.push_back(Lua::LuaValue(resources().isFolder(domain.c_str(), path.c_str())));
    }

    void procIsFolderEmpty(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        const std::string domain = procArg(iArguments, 1).asString();
        const std::string path = procArg(iArguments, 2).asString();
        oResults.push_back(Lua::LuaValue(resources().isFolderEmpty(domain.c_str(), path.c_str())));
    }

    // Runs a permission walk; a failure becomes the one result text with the prefix.
    template <typename tWalk>
    void reportWalk(Lua::LuaValueList& oResults, const char* iPrefix, const char* iUnknown, tWalk&& iWalk)
    {
        // A walk that succeeds adds nothing, so a script tells success by the missing result and
        // failure by a text. No exception from the walk itself reaches the caller.
        try
        {
            iWalk();
        }
        catch (const std::exception& error)
        {
            // With the prefix "checkPermissionsRecursive: " and an error text "denied", the script
            // gets "checkPermissionsRecursive: denied".
            oResults.push_back(Lua::LuaValue(std::string(iPrefix) + error.what()));
        }
        catch (...)
        {
            // A thrown value that is not a std::exception has no what() to read, so the caller's
            // fixed text is used whole, without the prefix.
            oResults.push_back(Lua::LuaValue(iUnknown));
        }
    }

    void procCheckPermissionsRecursive(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments,
                                       Lua::LuaValueList& oResults)
    {
        const std::string domain = procArg(iArguments, 1).asString();
        const std::string path = procArg(iArguments, 2).asString();
        const bool flat = procArg(iArguments, 3).asBoolean();
        const bool writeAccess = procArg(iArguments, 4).asBoolean();
        // The arguments are read before this point, so an exception while reading them is not
        // turned into a result text. The lambda may capture the locals by reference because
        // reportWalk runs it before returning.
        reportWalk(oResults, "checkPermissionsRecursive: ", "checkPermissionsRecursive error: Unknown error", [&] {
            QVR::GUI::requireServices()->checkPermissionsRecursive(domain.c_str(), path.c_str(), flat, writeAccess,
                                                                   false);
        });
    }

    void procSetPermissionsRecursive(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments,
                                     Lua::LuaValueList& oResults)
    {
        const std::string domain = procArg(iArguments, 1).asString();
        const std::string path = procArg(iArguments, 2).asString();
        const bool flat = procArg(iArguments, 3).asBoolean();
        const bool fullAccess = procArg(iArguments, 4).asBoolean();
        // Reports like the check does: no result on success, one text on failure. These prefixes
        // differ in form from the check's, so a script comparing texts has to know both.
        reportWalk(oResults, "procSetPermissionsRecursive error: ", "procSetPermissionsRecursive error: Unknown error",
                   [&] {
                       QVR::GUI::requireServices()->setPermissionsRecursive(domain.c_str(), path.c_str(), flat,
                                                                            fullAccess);
                   });
    }

    void procChooseFolder(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        QVR::GUI::cFileDialogRequest request;
        request.fFolder = true;
        request.fTitle = procArg(iArguments, 1).asString();
        request.fStart = procArg(iArguments, 2).asString();
        // An empty answer must stay empty, since adding the slash would turn it into "/", the root
        // folder. "/home/a" becomes "/home/a/", while "/home/a/" is left alone.
        std::string folder = QVR::GUI::showFileDialog(request);
        // Folder texts end in "/" here; a backslash is an ordinary character of a Linux file name.
        if (!folder.empty() && folder.back() != '/')
            folder += '/';
        oResults.push_back(Lua::LuaValue(folder));
    }

    void procChooseFile(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults)
    {
        QVR::GUI::cFileDialogRequest request;
        request.fTitle = procArg(iArguments, 1).asString();
        request.fStart = procArg(iArguments, 2).asString();
        request.fPatterns = procArg(iArguments, 3).asString();
        // Entry 0 precedes the script's arguments, so five entries mean four arguments. The fourth
        // is optional, and without it fSave is false; the size test comes first because indexing
        // past the end is undefined.
        request.fSave = iArguments.size() >= 5 && iArguments[4].asBoolean();
        // Chosen paths already use "/"; a backslash belongs to a file's name and stays.
        oResults.push_back(Lua::LuaValue(QVR::GUI::showFileDialog(request)));
    }

    void procCreateSQLiteDomain(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        // Entry 0 plus domain and database make three. The exact count lets the lines below index
        // directly, and a surplus argument is refused as well as a missing one.
        if (iArguments.size() != 3)
            THROW("wrong argument count when calling createSQLiteDomain");
        const std::string domain = iArguments[1].asString();
        const std::string database = iArguments[2].asString();
        QVR::GUI::requireServices()->createSQLiteDomain(domain, database);
    }

    void procMakeDomainBuffered(cLuaGGUIWindow&, const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        // Two entries are entry 0 and the domain; any other count throws before the service is
        // asked for.
        if (iArguments.size() != 2)
            THROW("wrong argument count when calling makeDomainBuffered");
        QVR::GUI::requireServices()->makeDomainBuffered(iArguments[1].asString());
    }

    void procPurgeResources(const Lua::LuaValueList& iArguments, Lua::LuaValueList&)
    {
        // Read as 64 bits and clamped before narrowing: 5000000000 becomes 2147483647, where a
        // bare cast would typically give 705032704. The clamp only fits the value to an int, so
        // 150 or -1 is passed on unchanged.
        const int64_t percent = procArg(iArguments, 1).asInteger();
        QVR::GUI::requireServices()->purgeResourceCache(
            static_cast<int>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, percent))));
    }
}

namespace QVR::GUI::ProcGroups
{
    // Handlers come in two shapes. Those taking a window go through bound, which ties them to
    // iWindow; the four without one already have the signature the set accepts and are added as
    // they are. A handler that gains or loses its window parameter must change its line here too.
    void addDomainProcs(cLuaGGUIWindow& iWindow, cProcHandlerSet& ioHandlers)
    {
        auto bound = [&iWindow](tWindowProc iHandler) { return bindWindowProc(iWindow, iHandler); };
        ioHandlers.add("getDomainPath", bound(&procGetDomainPath));
        ioHandlers.add("setDomainPath", bound(&procSetDomainPath));
        ioHandlers.add("getSystemPath", &procGetSystemPath);
        ioHandlers.add("overrideSystemPath", &procOverrideSystemPath);
        ioHandlers.add("getFreeDiskSpace", &procGetFreeDiskSpace);
        ioHandlers.add("isFolder", bound(&procIsFolder));
        ioHandlers.add("isFolderEmpty", bound(&procIsFolderEmpty));
        ioHandlers.add("checkPermissionsRecursive", bound(&procCheckPermissionsRecursive));
        ioHandlers.add("setPermissionsRecursive", bound(&procSetPermissionsRecursive));
        ioHandlers.add("chooseFolder", bound(&procChooseFolder));
        ioHandlers.add("chooseFile", bound(&procChooseFile));
        ioHandlers.add("createSQLiteDomain", bound(&procCreateSQLiteDomain));
        ioHandlers.add("makeDomainBuffered", bound(&procMakeDomainBuffered));
        ioHandlers.add("purgeResources", &procPurgeResources);
    }
}
