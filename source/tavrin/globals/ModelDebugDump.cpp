/*
 * Writes the objects of a store as text lines, replacing the previous dump. The names are
 * collected first, then each is looked up again for its id and value, and the whole text is built
 * in memory before the old file is touched.
 */
#include "ModelDebugDump.h"

#include "TavrinGlobalsInterface.h"
#include "platform/common/Alert.h"
#include "platform/common/LogUtils.h"
#include "platform/common/ModelSecrets.h"
#include "platform/common/ModelUtils.h"

#include <algorithm>
#include <new>
#include <string>

const char* const kModelDebugDumpPath = "Settings/model_debug.txt";

void writeModelDebugDump(iTavrinGlobals& iServices, const std::shared_ptr<Model::iStore>& iStore, bool iForce,
                         std::vector<int>* oIds)
{
    const int count = iStore->getNumObjects();
    std::vector<std::string> names;
    names.reserve(static_cast<size_t>(count));
    for (int id = 0; id < count; ++id)
    {
        names.emplace_back(iStore->getName(id));
    }
    // Returning here leaves an earlier dump in place and oIds as it was; with iForce an empty text
    // replaces the dump.
    if (names.empty() && !iForce)
        return;

    std::string text;
    text.reserve(2097152);
    std::string value;
    for (const std::string& name : names)
    {
        const int id = iStore->find(name.c_str());
        if (oIds != nullptr)
            oIds->push_back(id);
        if (Model::isSecretObjectName(name.c_str()))
            value = Model::kRedactedValue;
        else
        {
            // The limit applies before the line feeds go, so 127 bytes holding 2 line feeds end as
            // 125.
            Model::valueToString(iStore, id, value, 127);
            value.erase(std::remove(value.begin(), value.end(), '\n'), value.end());
        }
        text += name;
        text += ',';
        text += value;
        text += '\n';
    }

    try
    {
        iServices.removeResource("user", kModelDebugDumpPath, false);
    }
    catch (...)
    {
        // A stale file that cannot be removed is overwritten below.
    }
    // bad_alloc is caught ahead of its base std::exception, or it would never get its own crash
    // message.
    try
    {
        iServices.saveTextResource("user", kModelDebugDumpPath, false, text, false);
    }
    catch (const std::bad_alloc& error)
    {
        alert(getCrashMessage(true) + "modelDebug() exception: " + error.what());
    }
    catch (const std::exception& error)
    {
        alert(getCrashMessage(false) + "modelDebug() exception: " + error.what());
    }
    catch (...)
    {
        alert(getCrashMessage(false) + "modelDebug()unknown exception");
    }
}
