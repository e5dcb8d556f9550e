#include "SecretMasking.h"

#include "platform/common/StringUtils.h"

#include <regex>

namespace QVR
{
    namespace
    {
        const char* const kSecretNameParts[] = {"password", "token", "secret", "auth", "cookie"};

        const std::regex& authorizationPattern()
        {
            // "." stops at a line break, so each header line is masked up to its own end.
            static const std::regex sPattern("Authorization: .*", std::regex::ECMAScript | std::regex::icase);
            return sPattern;
        }
        const std::regex& cookiePattern()
        {
            static const std::regex sPattern("((?:Set-)?Cookie): .*", std::regex::ECMAScript | std::regex::icase);
            return sPattern;
        }
        const std::regex& secretQueryPattern()
        {
            static const std::regex sPattern("([?&;][^=&#\\s]*(?:password|token|secret|auth|cookie)[^=&#\\s]*=)[^&#\\s]*",
                                             std::regex::ECMAScript | std::regex::icase);
            return sPattern;
        }
        const std::regex& userInfoPattern()
        {
            static const std::regex sPattern("(://)[^/@\\s]+@", std::regex::ECMAScript);
            return sPattern;
        }
    }

    bool isSecretFieldName(const std::string& iName)
    {
        const std::string lower = toLowerAscii(iName);
        for (const char* part : kSecretNameParts)
            if (lower.find(part) != std::string::npos)
                return true;
        return false;
    }

    std::string maskSecrets(const std::string& iText)
    {
        std::string text = std::regex_replace(iText, authorizationPattern(), "Authorization: <removed>");
        text = std::regex_replace(text, cookiePattern(), "$1: <removed>");
        text = std::regex_replace(text, secretQueryPattern(), "$1<removed>");
        return std::regex_replace(text, userInfoPattern(), "$1<removed>@");
    }
}
