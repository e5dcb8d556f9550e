/*
 * Turns escaped URL text back into plain bytes. Form bodies are cut at their separators first and
 * decoded piece by piece afterwards, so an escaped '&' or '=' stays part of its name or value.
 */
#include "UrlText.h"

#include <algorithm>

namespace QVR::ProductServer
{
    std::string percentDecoded(const std::string& iText)
    {
        const auto hex = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        std::string out;
        for (size_t i = 0; i < iText.size(); ++i)
        {
            // Both digits must be there: "%41" gives 4 * 16 + 1 = 65, 'A', while "%4" and "%zz"
            // are copied as they are.
            if (iText[i] == '%' && i + 2 < iText.size() && hex(iText[i + 1]) >= 0 && hex(iText[i + 2]) >= 0)
            {
                out += static_cast<char>(hex(iText[i + 1]) * 16 + hex(iText[i + 2]));
                i += 2;
            }
            else
                out += iText[i];
        }
        return out;
    }

    std::map<std::string, std::string> formFields(const std::string& iBody)
    {
        std::map<std::string, std::string> fields;
        for (size_t start = 0; start <= iBody.size();)
        {
            // find gives npos for the last pair, which min turns into the end of the body.
            const size_t end = std::min(iBody.find('&', start), iBody.size());
            std::string pair = iBody.substr(start, end - start);
            start = end + 1;
            // Must come before decoding, or a real plus sent as "%2B" would become a space.
            for (char& c : pair)
                if (c == '+')
                    c = ' ';
            if (pair.empty())
                continue;
            const size_t equals = pair.find('=');
            fields.emplace(percentDecoded(pair.substr(0, equals)),
                           equals == std::string::npos ? std::string() : percentDecoded(pair.substr(equals + 1)));
        }
        return fields;
    }
}
