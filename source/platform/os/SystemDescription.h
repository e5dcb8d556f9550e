#pragma once
// What the running system says about itself: the kernel (uname) and the distribution (os-release).

#include <map>
#include <string>

namespace QVR::OS
{
    struct tSystemDescription
    {
        std::string fKernelName;     // "Linux"
        std::string fKernelRelease;  // e.g. "6.1.0-18-amd64"
        std::string fMachine;        // e.g. "x86_64"
        std::string fOsName;         // os-release PRETTY_NAME, else NAME; "" when neither is known
        std::string fOsVersion;      // os-release VERSION_ID; "" when unknown
        unsigned fProcessorCount = 0;
        bool fIs64Bit = false;       // this program's own width
    };

    // Read once per call; fields the system does not give stay empty.
    tSystemDescription describeSystem();

    // KEY=value lines of an os-release file; values may be quoted with " or ' (backslash escapes
    // inside double quotes); comments and malformed lines are skipped.
    std::map<std::string, std::string> parseOsRelease(const std::string& iText);
}
