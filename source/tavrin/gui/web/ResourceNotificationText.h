#pragma once
// The notifications of a resource monitor as the Lua source text the scripts load: a table of long
// strings (level 57), each the source of a table of up to 4096 records.

#include "tavrin/globals/ResourceMonitorInterface.h"

#include <string>
#include <vector>

namespace QVR::GUI
{
    // A Lua string literal that stays one literal whatever the bytes: backslashes doubled, double
    // quotes escaped, control bytes and every ']' written as "\ddd", so neither a line break nor the
    // closing bracket of the surrounding long string can appear inside it.
    std::string quoteForLuaLongString(const std::string& iText);

    // "None", "Add", "Remove", "Modify", "Rename_from", "Rename_to"; "None" for anything else.
    const char* notificationActionName(int32_t iAction);

    std::string resourceNotificationsAsLua(const std::vector<cResourceNotification>& iNotifications);
}
