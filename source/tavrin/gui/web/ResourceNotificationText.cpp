/*
 * Builds Lua source from resource notifications. The records are written as table source inside
 * long strings, so each text passes through two readings by Lua: first as part of the long string,
 * then as a quoted literal within the loaded table. The escaping in quoteForLuaLongString has to
 * hold for both.
 */
#include "ResourceNotificationText.h"

#include <cstdio>
#include <sstream>

namespace
{
    // The opening and closing brackets must carry the same number of '=', so both are written from
    // this one string.
    const std::string kSeparator(57, '=');
}

namespace QVR::GUI
{
    std::string quoteForLuaLongString(const std::string& iText)
    {
        std::string quoted = "\"";
        quoted.reserve(iText.size() + 2);
        for (const char c : iText)
        {
            const unsigned char byte = static_cast<unsigned char>(c);
            if (c == '\\' || c == '"')
            {
                quoted += '\\';
                quoted += c;
            }
            else if (byte < 0x20 || byte == 0x7f || c == ']')
            {
                // Always three digits, so a digit that follows is never read as part of the escape.
                char escaped[5];
                // A line feed becomes "\010" and ']' becomes "\093". Four characters and the
                // terminating NUL fill the five-byte buffer exactly.
                std::snprintf(escaped, sizeof escaped, "\\%03u", static_cast<unsigned>(byte));
                quoted += escaped;
            }
            else
                quoted += c;
        }
        return quoted + "\"";
    }

    const char* notificationActionName(int32_t iAction)
    {
        static const char* const kNames[] = {"None", "Add", "Remove", "Modify", "Rename_from", "Rename_to"};
        return iAction >= 0 && iAction < 6 ? kNames[iAction] : kNames[0];
    }

    std::string resourceNotificationsAsLua(const std::vector<cResourceNotification>& iNotifications)
    {
        std::ostringstream text;
        text << "{\n" << "[" << kSeparator << "[{\n";
        uint32_t counter = 0;
        for (const cResourceNotification& notification : iNotifications)
        {
            // The break is written before the record that brings the counter to 0. The first
            // string therefore holds records 1 to 4095, and the 4096th opens the second, which can
            // take 4096.
            counter = (counter + 1) % 4096;
            if (counter == 0)
                text << "}]" << kSeparator << "],[" << kSeparator << "[{\n";
            text << "{domain=" << quoteForLuaLongString(notification.resource)
                 << ",name=" << quoteForLuaLongString(notification.name) << ",time=" << notification.time
                 << ",size=" << notification.size << ",isDir=" << (notification.isDirectory ? "true" : "false")
                 << ",action='" << notificationActionName(notification.action) << "'},\n";
        }
        text << "}]" << kSeparator << "]\n" << "}";
        return text.str();
    }
}
