/*
 * Reads the web-service and analytics settings from a text resource and installs them for the
 * process. loadServiceSettings fetches the text, parseServiceSettings splits it into lines and
 * names, and applySetting checks each value, using parseAddress for the addresses. Checks report
 * by returning a reason, with an empty string meaning success; the reasons are collected as
 * problems and logged, and the remaining lines still count. Parsing itself changes no process-wide
 * state, as the settings are installed only after the whole text has been read.
 */
#include "WebServiceSettingsFile.h"

#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

const char* const QVR::GUI::kWebServiceSettingsFile = "WebServices.txt";

namespace
{
    const char* const kPresetUpload = "presetUploadServer";
    const char* const kCloudText = "cloudTextServer";
    const char* const kCollector = "analyticsCollector";
    const char* const kVendor = "analyticsSchemaVendor";

    struct tAddress
    {
        std::string fScheme;  // "http", "https" or "" for a bare host
        std::string fHostPort;
        std::string fPath;  // "" or "/..." without a trailing '/'
    };

    // Takes an unsigned char because std::isalnum is undefined for negative values, which a plain
    // char above 0x7f can have.
    bool isHostCharacter(unsigned char iC) { return std::isalnum(iC) || iC == '.' || iC == '-' || iC == '_'; }

    bool isPathCharacter(unsigned char iC)
    {
        static const std::string kOthers = "-._~/%!$&'()*+,;=:";
        return std::isalnum(iC) || kOthers.find(static_cast<char>(iC)) != std::string::npos;
    }

    // "" for a port of 1 to 65535.
    std::string checkPort(const std::string& iPort)
    {
        // The order of the tests matters: length and digits are settled before std::stoi runs, so
        // it can neither throw nor overflow. "65536" passes those two and is refused by the last
        // comparison.
        if (iPort.empty() || iPort.size() > 5 ||
            iPort.find_first_not_of("0123456789") != std::string::npos || std::stoi(iPort) < 1 ||
            std::stoi(iPort) > 65535)
            return "its port must be a number from 1 to 65535";
        return std::string();
    }

    // The reason the value is no address we send to, or "". Values are never quoted back: a
    // mistyped one may hold a secret.
    std::string parseAddress(const std::string& iValue, tAddress& oAddress)
    {
        // oAddress must come in empty: a bare host leaves fScheme untouched, and a refusal may
        // leave it set while the other fields are not.
        if (iValue.empty())
            return "it needs an address";
        std::string rest = iValue;
        const std::string lower = toLowerAscii(rest);
        if (lower.rfind("https://", 0) == 0)
        {
            oAddress.fScheme = "https";
            rest.erase(0, 8);
        }
        else if (lower.rfind("http://", 0) == 0)
        {
            oAddress.fScheme = "http";
            rest.erase(0, 7);
        }
        else if (rest.find("://") != std::string::npos)
            return "the address must begin with http:// or https://, or be a bare host[:port]";
        // The first '/' after the scheme ends the authority. "host:8080/x/" splits into
        // "host:8080" and "/x/"; without a slash, substr takes the whole rest and the path is
        // empty.
        const size_t slash = rest.find('/');
        const std::string authority = rest.substr(0, slash);
        std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
        // Tested before the port, so that an address with a user name and password gets this
        // reason and not a complaint about its port.
        if (authority.find('@') != std::string::npos)
            return "the address may not hold a user name or password";
        for (const unsigned char c : rest)
            if (c == '?' || c == '#')
                return "the address may not hold a query (?) or a fragment (#)";
        std::string host = authority, port;
        bool bracketed = false;
        if (!authority.empty() && authority.front() == '[')
        {
            // An IPv6 host holds colons itself, so its port is looked for only after the bracket.
            // For "[::1]:80" close is 4, the host is the three characters "::1" and the port
            // starts at close + 2, giving "80".
            const size_t close = authority.find(']');
            if (close == std::string::npos)
                return "its host is not a plain host name";
            host = authority.substr(1, close - 1);
            bracketed = true;
            if (close + 1 < authority.size())
            {
                if (authority[close + 1] != ':')
                    return "its host is not a plain host name";
                port = authority.substr(close + 2);
                if (const std::string problem = checkPort(port); !problem.empty())
                    return problem;
            }
        }
        else if (const size_t colon = authority.find(':'); colon != std::string::npos)
        {
            // The split is at the first colon, so an IPv6 address without brackets is refused:
            // what follows that colon is not a plain number.
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            if (const std::string problem = checkPort(port); !problem.empty())
                return problem;
        }
        // Catches an empty value after the scheme as well as ":80" and "[]", whose character loop
        // would have nothing to object to.
        if (host.empty())
            return "it names no host";
        for (const unsigned char c : host)
            if (!(bracketed ? std::isxdigit(c) || c == ':' || c == '.' : isHostCharacter(c)))
                return "its host is not a plain host name";
        for (const unsigned char c : path)
            if (!isPathCharacter(c))
                return "its path may hold only the characters of a URL path";
        // "/x/" becomes "/x" and "/" becomes "", so code that appends "/..." does not double the
        // slash, and a lone slash does not count as a path for the collector.
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        // The whole authority is kept, brackets and port included, because asServer puts the
        // address together again from it.
        oAddress.fHostPort = authority;
        oAddress.fPath = path;
        return std::string();
    }

    std::string asServer(const tAddress& iAddress)
    {
        return (iAddress.fScheme.empty() ? std::string() : iAddress.fScheme + "://") + iAddress.fHostPort +
               iAddress.fPath;
    }

    // The reason a setting's value is refused, or "" once it is stored in ioSettings.
    std::string applySetting(const std::string& iName, const std::string& iValue,
                             QVR::GUI::tServiceSettingsFile& ioSettings)
    {
        // Handled ahead of the others because its value is a name and not an address.
        if (iName == kVendor)
        {
            if (iValue.empty())
                return "it needs a reverse-domain name";
            for (const unsigned char c : iValue)
                if (!isHostCharacter(c))
                    return "it may hold only letters, digits, '.', '-' and '_'";
            ioSettings.fAnalytics.fSchemaVendor = iValue;
            return std::string();
        }
        tAddress address;
        if (const std::string problem = parseAddress(iValue, address); !problem.empty())
            return problem;
        // The last branch stands for the collector by elimination, so the caller must have passed
        // the name through isKnownSetting. A new address setting needs its own branch here.
        if (iName == kPresetUpload)
            ioSettings.fWebServices.fPresetUploadServer = asServer(address);
        else if (iName == kCloudText)
            ioSettings.fWebServices.fCloudTextServer = asServer(address);
        else
        {
            // Events carry the user's id: they are sent over https only, to the collector's own path.
            if (address.fScheme == "http")
                return "the collector is reached over https only";
            if (!address.fPath.empty())
                return "the collector is a host[:port] without a path";
            // The scheme is dropped: by now it is either "https" or absent.
            ioSettings.fAnalytics.fCollectorHost = address.fHostPort;
        }
        return std::string();
    }

    // May return a pointer into iText, so the string has to outlive the use of the result.
    const char* orNone(const std::string& iText) { return iText.empty() ? "(none)" : iText.c_str(); }

    bool isKnownSetting(const std::string& iName)
    {
        return iName == kPresetUpload || iName == kCloudText || iName == kCollector || iName == kVendor;
    }

    // A name that can be quoted in the log: letters, digits and '_' (a value, which may hold a
    // password, has other characters, or comes after the comma).
    bool isQuotableName(const std::string& iName)
    {
        if (iName.empty() || iName.size() > 64)
            return false;
        for (const unsigned char c : iName)
            if (!std::isalnum(c) && c != '_')
                return false;
        return true;
    }
}

namespace QVR::GUI
{
    tServiceSettingsFile parseServiceSettings(const std::string& iText, const tAnalyticsSettings& iAnalyticsBase)
    {
        tServiceSettingsFile settings;
        // The file has no settings for the retry delays; without this copy, installing the result
        // would replace the current ones with defaults.
        settings.fAnalytics.fRetryDelay = iAnalyticsBase.fRetryDelay;
        settings.fAnalytics.fRetryDelayMax = iAnalyticsBase.fRetryDelayMax;
        std::map<std::string, int> givenAt;
        int lineNumber = 0;
        for (size_t start = 0; start < iText.size();)
        {
            // When no line feed is left, find gives npos and min turns it into the text's size.
            // The last line is then still read, and start = end + 1 ends the loop.
            const size_t end = std::min(iText.find('\n', start), iText.size());
            std::string line = iText.substr(start, end - start);
            start = end + 1;
            // Counted before blank lines and comments are skipped, so the numbers in the problems
            // match those of a text editor.
            ++lineNumber;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            trimSpaces(line);
            if (line.empty() || line.front() == '#')
                continue;
            const std::string where =
                std::string(kWebServiceSettingsFile) + " line " + std::to_string(lineNumber) + ": ";
            // Only the first comma separates; later ones belong to the value, as a URL path may
            // contain them.
            const size_t comma = line.find(',');
            std::string name = line.substr(0, comma);
            std::string value = comma == std::string::npos ? std::string() : line.substr(comma + 1);
            trimSpaces(name);
            trimSpaces(value);
            // "cloudTextServer host" comes in here, is cut to "cloudTextServer" and gets the
            // message about the missing comma. A line with just "cloudTextServer" goes on with an
            // empty value and is refused by applySetting, because an address is needed.
            if (comma == std::string::npos && !isQuotableName(name))
            {
                // No comma: the name runs to the first character no name holds, and the rest may
                // be a value. Only the name is told.
                size_t end = 0;
                while (end < name.size() && (std::isalnum(static_cast<unsigned char>(name[end])) || name[end] == '_'))
                    ++end;
                name.resize(end);
                settings.fProblems.push_back(
                    where + (isKnownSetting(name) ? name + " is refused: a comma must follow the setting name"
                             : isQuotableName(name)
                                 ? "unknown setting \"" + name + "\" (a setting is a name, a comma and its value)"
                                 : std::string("no setting (a setting is a name, a comma and its value)")));
                continue;
            }
            if (!isKnownSetting(name))
            {
                settings.fProblems.push_back(where + (isQuotableName(name) ? "unknown setting \"" + name + "\""
                                                                           : std::string("unknown setting")) +
                                             "; the settings are presetUploadServer, cloudTextServer, "
                                             "analyticsCollector and analyticsSchemaVendor");
                continue;
            }
            if (const auto earlier = givenAt.find(name); earlier != givenAt.end())
            {
                settings.fProblems.push_back(where + name + " is given again; the value of line " +
                                             std::to_string(earlier->second) + " is kept");
                continue;
            }
            if (const std::string problem = applySetting(name, value, settings); !problem.empty())
            {
                settings.fProblems.push_back(where + name + " is refused: " + problem);
                continue;
            }
            givenAt[name] = lineNumber;
        }
        return settings;
    }

    void loadServiceSettings(iTavrinGlobals& iServices)
    {
        if (!iServices.resourceExists("app", kWebServiceSettingsFile, true))
            return;
        std::string text;
        try
        {
            iServices.getTextResource("app", kWebServiceSettingsFile, true, text);
        }
        catch (const std::exception& e)
        {
            // The window still opens; only the services wait for a readable file.
            LOG_ERROR("%s could not be read, the web-service settings stay as they were: %s",
                      kWebServiceSettingsFile, e.what());
            return;
        }
        // The current analytics settings go in as the base, which is how the retry delays survive
        // a load.
        const tServiceSettingsFile settings = parseServiceSettings(text, getAnalyticsSettings());
        for (const std::string& problem : settings.fProblems)
            LOG_ERROR("%s", problem.c_str());
        // Both sets are replaced whole, not merged: a setting that the file omits or that was
        // refused becomes empty, even if it had a value before.
        setWebServiceSettings(settings.fWebServices);
        setAnalyticsSettings(settings.fAnalytics);
        LOG_INFO("%s: preset upload %s, cloud texts %s, analytics collector %s (schema vendor %s)",
                 kWebServiceSettingsFile, orNone(settings.fWebServices.fPresetUploadServer),
                 orNone(settings.fWebServices.fCloudTextServer), orNone(settings.fAnalytics.fCollectorHost),
                 orNone(settings.fAnalytics.fSchemaVendor));
    }
}
