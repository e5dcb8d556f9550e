#pragma once
// Addresses whose scheme runs script in the page a browser shows instead of loading a page
// ("javascript:", and the older "vbscript:", "livescript:" and "mocha:"). A web browser of the GUI
// never loads one: a script of the GUI could otherwise run code inside whatever page is shown.
// "data:" addresses stay allowed: they load a document of their own, which cannot reach the page
// shown. The scheme is read as browsers read it: blanks and control characters before it are
// skipped, tabs and line breaks inside it dropped, letters compared without regard to case.
// Header only: the web view program includes it too.

#include <string>
#include <string_view>

namespace PlugWrap
{
    // The scheme in lower case ("javascript") when the address is one of those, else "".
    inline std::string scriptAddressScheme(std::string_view iAddress)
    {
        size_t at = 0;
        while (at < iAddress.size() && static_cast<unsigned char>(iAddress[at]) <= 0x20)
            ++at;
        std::string scheme;
        for (; at < iAddress.size(); ++at)
        {
            const char c = iAddress[at];
            if (c == '\t' || c == '\n' || c == '\r')
                continue;
            if (c == ':')
                break;
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
            if (!letter && !(other && !scheme.empty()))
                return std::string();
            scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (at == iAddress.size())
            return std::string();
        for (const char* script : {"javascript", "vbscript", "livescript", "mocha"})
            if (scheme == script)
                return scheme;
        return std::string();
    }

    inline bool isScriptAddress(std::string_view iAddress) { return !scriptAddressScheme(iAddress).empty(); }

    // The error a refused address gets.
    inline std::string scriptAddressRefusal(std::string_view iAddress)
    {
        return "goToURL: a " + scriptAddressScheme(iAddress) +
               ": address is not loaded: it would run script in the page shown";
    }
}
