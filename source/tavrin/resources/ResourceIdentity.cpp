#include "ResourceIdentity.h"

#include "platform/common/StringUtils.h"

#include <juce_core/juce_core.h>

#include <cctype>

namespace
{
    constexpr const char* kProductName = "QVR Online Installer";
    constexpr const char* kManufacturer = "QVR Audio";
    constexpr uint32_t kPackedBinaryVersion = 0x040006;
}

const char* getOnlineInstallerName() { return kProductName; }
const char* getPluginManufacturer() { return kManufacturer; }
const char* getPluginName() { return kProductName; }
const char* getProductId() { return kProductName; }
const char* getProductLineName() { return kProductName; }

const char* getBinaryVersion()
{
    static const std::string version = versionToString(kPackedBinaryVersion);
    return version.c_str();
}

std::string makeBundleIdentifier(const char* iName)
{
    std::string joined = std::string("com.") + getPluginManufacturer() + "." + (iName != nullptr ? iName : "");
    std::string identifier;
    for (char c : joined)
    {
        unsigned char byte = static_cast<unsigned char>(c);
        if (std::isspace(byte))
            continue;
        identifier.push_back(static_cast<char>(std::tolower(byte)));
    }
    return identifier;
}

std::string formatTimestamp(time_t iTime)
{
    time_t time = iTime != 0 ? iTime : std::time(nullptr);
    // JUCE converts to local time thread-safely.
    return juce::Time(static_cast<juce::int64>(time) * 1000).formatted("%Y-%m-%d - %H-%M-%S").toStdString();
}

std::string resourceAsString(const char* iDomain, const char* iResourceSpec)
{
    if (iDomain == nullptr)
        return "NULL";
    return std::string(iDomain) + ":" + (iResourceSpec != nullptr ? iResourceSpec : "NULL");
}
