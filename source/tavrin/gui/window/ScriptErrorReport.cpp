/*
 * Turns exceptions from script work into alerts instead of passing them on. runGuarded sends a
 * std::exception through composeReport to the global reportScriptError, and anything else to
 * reportUnknown.
 */
#include "ScriptErrorReport.h"

#include "platform/common/Alert.h"
#include "platform/common/LogUtils.h"
#include "tavrin/resources/ApplicationShell.h"
#include "tavrin/resources/ResourceIdentity.h"

#include <cstring>
#include <new>

void reportScriptError(const std::string& iText) { QVR::GUI::reportScriptError(iText, getPluginName()); }

namespace QVR::GUI
{
    void reportScriptError(const std::string& iText, const char* iProductName)
    {
        try
        {
            alert(iText);
            // Compares 14 characters, the length of the literal, so a longer product name with
            // this beginning matches too. The alert comes first, so its text is shown before the
            // quit.
            if (iProductName != nullptr && std::strncmp(iProductName, "QVR Cloud Sync", 14) == 0)
            {
                LOG_INFO("QVR Cloud Sync exception quit!!!");
                quitApplication(0);
            }
        }
        catch (...)
        {
            // The report is the last resort; nothing is left to tell.
        }
    }

    std::string composeReport(const std::exception& iError, const std::string& iPrefix)
    {
        // The dynamic type decides, so classes derived from std::bad_alloc also get the
        // out-of-memory form.
        const bool outOfMemory = dynamic_cast<const std::bad_alloc*>(&iError) != nullptr;
        return getCrashMessage(outOfMemory) + iPrefix + iError.what();
    }

    // Only alerts; the product check and quit of reportScriptError do not apply here.
    void reportUnknown(const std::string& iText)
    {
        try
        {
            alert(getCrashMessage(false) + iText);
        }
        catch (...)
        {
        }
    }

    bool runGuarded(const std::string& iPrefix, const std::string& iUnknownText, const std::function<void()>& iWork)
    {
        try
        {
            iWork();
            return true;
        }
        catch (const std::exception& error)
        {
            ::reportScriptError(composeReport(error, iPrefix));
        }
        catch (...)
        {
            reportUnknown(iUnknownText);
        }
        return false;
    }
}
