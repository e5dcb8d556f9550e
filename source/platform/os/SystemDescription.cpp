// uname and os-release, the Linux sources of the system's description.

#include "SystemDescription.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace QVR::OS
{
    namespace
    {
        // Strips the quotes only when the same quote character stands at both ends; a lone or
        // mismatched quote leaves the value as it is.
        std::string unquote(const std::string& iValue)
        {
            if (iValue.size() < 2 || (iValue.front() != '"' && iValue.front() != '\'') || iValue.back() != iValue.front())
                return iValue;
            const char quote = iValue.front();
            std::string text;
            for (size_t i = 1; i + 1 < iValue.size(); ++i)
            {
                // Drops the backslash and keeps the character after it, so "a\"b" gives a"b. The
                // bound keeps the closing quote out of the text: in "a\" the backslash is the last
                // character inside and stays.
                if (quote == '"' && iValue[i] == '\\' && i + 2 < iValue.size())
                    ++i;
                text += iValue[i];
            }
            return text;
        }

        std::string readOsRelease()
        {
            // The standard place first, then the vendor copy it usually links to.
            for (const char* path : {"/etc/os-release", "/usr/lib/os-release"})
            {
                std::ifstream in(path);
                // Only a file that cannot be opened leads on to the next path; one that opens is
                // used even when it is empty.
                if (!in)
                    continue;
                std::ostringstream text;
                text << in.rdbuf();
                return text.str();
            }
            return {};
        }
    }

    std::map<std::string, std::string> parseOsRelease(const std::string& iText)
    {
        std::map<std::string, std::string> values;
        std::istringstream lines(iText);
        std::string line;
        while (std::getline(lines, line))
        {
            // Must come before unquote, which would otherwise find the carriage return in place of
            // the closing quote and leave the value quoted.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const size_t equals = line.find('=');
            if (line.empty() || line[0] == '#' || equals == std::string::npos || equals == 0)
                continue;
            // The split is at the first "=", so a value may contain more of them; a key given
            // twice keeps its last value.
            values[line.substr(0, equals)] = unquote(line.substr(equals + 1));
        }
        return values;
    }

    tSystemDescription describeSystem()
    {
        tSystemDescription description;
        utsname names{};
        if (uname(&names) == 0)
        {
            description.fKernelName = names.sysname;
            description.fKernelRelease = names.release;
            description.fMachine = names.machine;
        }
        const std::map<std::string, std::string> release = parseOsRelease(readOsRelease());
        // A missing key and an empty value both give "", so either one makes the name fall back
        // from PRETTY_NAME to NAME.
        auto value = [&release](const char* iKey) {
            const auto found = release.find(iKey);
            return found == release.end() ? std::string() : found->second;
        };
        description.fOsName = value("PRETTY_NAME");
        if (description.fOsName.empty())
            description.fOsName = value("NAME");
        description.fOsVersion = value("VERSION_ID");
        // The library returns 0 when the number cannot be determined.
        description.fProcessorCount = std::thread::hardware_concurrency();
        description.fIs64Bit = sizeof(void*) == 8;
        return description;
    }
}
