#include "ModelSecrets.h"

#include "StringUtils.h"

#include <mutex>

namespace Model
{
    const char* const kRedactedValue = "<redacted>";
    const char* const kKeyEventObjectName = "KeyEventData";

    namespace
    {
        std::mutex& patternsLock()
        {
            static std::mutex sLock;
            return sLock;
        }
        std::vector<cSecretNamePattern>& patterns()
        {
            static std::vector<cSecretNamePattern> sPatterns = getDefaultSecretNamePatterns();
            return sPatterns;
        }
    }

    std::vector<cSecretNamePattern> getDefaultSecretNamePatterns()
    {
        return {{"Token", false}, {"Password", false}, {"TextEditorText", true}};
    }

    void setSecretNamePatterns(const std::vector<cSecretNamePattern>& iPatterns)
    {
        std::lock_guard<std::mutex> hold(patternsLock());
        patterns() = iPatterns;
    }

    bool isSecretObjectName(const char* iName)
    {
        if (iName == nullptr)
            return false;
        const std::string name(iName);
        const std::string lowerName = toLowerAscii(name);
        std::lock_guard<std::mutex> hold(patternsLock());
        for (const cSecretNamePattern& pattern : patterns())
        {
            if (pattern.fWholeName ? name == pattern.fText
                                   : lowerName.find(toLowerAscii(pattern.fText)) != std::string::npos)
                return true;
        }
        return false;
    }

    bool isHiddenFromMonitor(const char* iName)
    {
        return iName != nullptr && (std::string(iName) == kKeyEventObjectName || isSecretObjectName(iName));
    }
}
