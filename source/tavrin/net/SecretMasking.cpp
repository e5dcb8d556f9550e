#include "SecretMasking.h"

#include <cctype>
#include <cstring>

// One pass from left to right without backtracking: every character is looked at a bounded number
// of times, so the time is linear in the text's length whatever a server or a script puts in it
// (a header value of any length, a query made of nothing but separators).
namespace QVR
{
    namespace
    {
        const char* const kSecretNameParts[] = {"password", "token", "secret", "auth", "cookie", "session", "key"};
        const char* const kRemoved = "<removed>";

        // Header field names as they appear in traces; wider than enough for every real one.
        bool isHeaderNameChar(char iChar)
        {
            return std::isalnum(static_cast<unsigned char>(iChar)) || iChar == '-' || iChar == '_' || iChar == '.';
        }

        // A header name starts a line or follows a blank or an opening mark; never inside a URL
        // ("https://auth.example.com:443/" names a host, not a header).
        bool mayPrecedeHeaderName(char iChar)
        {
            return std::isspace(static_cast<unsigned char>(iChar)) ||
                   (iChar != '\0' && std::strchr("\"'(,;[{", iChar) != nullptr);
        }

        bool isBlank(char iChar) { return iChar == ' ' || iChar == '\t'; }
        bool isLineEnd(char iChar) { return iChar == '\r' || iChar == '\n'; }
        bool isSpace(char iChar) { return std::isspace(static_cast<unsigned char>(iChar)) != 0; }

        bool isQueryDelimiter(char iChar) { return iChar == '?' || iChar == '&' || iChar == ';'; }
        // A query name runs up to "=" and never over these.
        bool endsQueryName(char iChar) { return iChar == '=' || iChar == '&' || iChar == '#' || isSpace(iChar); }
        bool endsQueryValue(char iChar) { return iChar == '&' || iChar == '#' || isSpace(iChar); }

        bool containsSecretPart(const char* iBegin, size_t iLength)
        {
            std::string lower(iBegin, iLength);
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            for (const char* part : kSecretNameParts)
                if (lower.find(part) != std::string::npos)
                    return true;
            return false;
        }

        class cMasker
        {
        public:
            explicit cMasker(const std::string& iText) : fText(iText), fSize(iText.size()) { fOut.reserve(fSize); }

            std::string run()
            {
                while (fAt < fSize)
                {
                    if (maskUserInfo() || maskQueryValue() || maskHeaderValue())
                        continue;
                    fOut += fText[fAt++];
                }
                return std::move(fOut);
            }

        private:
            char at(size_t iIndex) const { return iIndex < fSize ? fText[iIndex] : '\0'; }

            void copyUpTo(size_t iEnd)
            {
                fOut.append(fText, fAt, iEnd - fAt);
                fAt = iEnd;
            }

            // "scheme://user:password@host": everything between "://" and "@".
            bool maskUserInfo()
            {
                if (fText.compare(fAt, 3, "://") != 0)
                    return false;
                const size_t start = fAt + 3;
                size_t end = start;
                while (end < fSize && fText[end] != '/' && fText[end] != '@' && !isSpace(fText[end]))
                    ++end;
                if (end == start || at(end) != '@')
                {
                    // The run holds no "/", so no other "://" starts inside it.
                    copyUpTo(end);
                    return true;
                }
                fOut += "://";
                fOut += kRemoved;
                fAt = end;
                return true;
            }

            // "?name=value", "&name=value", ";name=value" with a secret in the name.
            bool maskQueryValue()
            {
                if (!isQueryDelimiter(fText[fAt]))
                    return false;
                size_t nameEnd = fAt + 1;
                while (nameEnd < fSize && !endsQueryName(fText[nameEnd]))
                    ++nameEnd;
                // Delimiters inside the name start names that end at the same place and are parts of
                // this one, so one look decides for all of them.
                if (at(nameEnd) != '=' || !containsSecretPart(fText.data() + fAt + 1, nameEnd - fAt - 1))
                {
                    copyUpTo(nameEnd);
                    return true;
                }
                copyUpTo(nameEnd + 1);
                size_t valueEnd = fAt;
                while (valueEnd < fSize && !endsQueryValue(fText[valueEnd]))
                    ++valueEnd;
                fOut += kRemoved;
                fAt = valueEnd;
                return true;
            }

            // "Name: value" (header lines, to their end) with a secret in the name.
            bool maskHeaderValue()
            {
                if (!isHeaderNameChar(fText[fAt]))
                    return false;
                if (fAt > 0 && !mayPrecedeHeaderName(fText[fAt - 1]))
                {
                    // The rest of this run of name characters cannot start a header name either.
                    size_t end = fAt;
                    while (end < fSize && isHeaderNameChar(fText[end]))
                        ++end;
                    copyUpTo(end);
                    return true;
                }
                size_t nameEnd = fAt;
                while (nameEnd < fSize && isHeaderNameChar(fText[nameEnd]))
                    ++nameEnd;
                if (at(nameEnd) != ':' || at(nameEnd + 1) == '/' ||
                    !containsSecretPart(fText.data() + fAt, nameEnd - fAt))
                {
                    copyUpTo(nameEnd);
                    return true;
                }
                size_t valueStart = nameEnd + 1;
                while (valueStart < fSize && isBlank(fText[valueStart]))
                    ++valueStart;
                size_t valueEnd = valueStart;
                while (valueEnd < fSize && !isLineEnd(fText[valueEnd]))
                    ++valueEnd;
                copyUpTo(valueStart);
                if (valueEnd > valueStart)
                    fOut += kRemoved;
                fAt = valueEnd;
                return true;
            }

            const std::string& fText;
            const size_t fSize;
            size_t fAt = 0;
            std::string fOut;
        };
    }

    bool isSecretFieldName(const std::string& iName) { return containsSecretPart(iName.data(), iName.size()); }

    std::string maskSecrets(const std::string& iText) { return cMasker(iText).run(); }
}
