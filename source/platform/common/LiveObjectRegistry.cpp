#include "LiveObjectRegistry.h"

#include <mutex>
#include <unordered_map>

namespace LiveObjects
{
    namespace
    {
        struct cEntry
        {
            std::weak_ptr<void> fObject;
            std::type_index fType;
        };

        struct cRegistry
        {
            std::mutex fLock;
            std::unordered_map<uint64_t, cEntry> fEntries;
            // Tokens start far from small integers so that a stray count or id is never a token.
            uint64_t fLastToken = 0x51a7000000000000ull;
        };

        cRegistry& registry()
        {
            static cRegistry* sRegistry = new cRegistry;  // outlives every static that unregisters
            return *sRegistry;
        }
    }

    uint64_t registerErased(const std::weak_ptr<void>& iObject, const std::type_info& iType)
    {
        cRegistry& reg = registry();
        const std::lock_guard<std::mutex> hold(reg.fLock);
        const uint64_t token = ++reg.fLastToken;
        reg.fEntries.emplace(token, cEntry{iObject, std::type_index(iType)});
        return token;
    }

    std::shared_ptr<void> findErased(uint64_t iToken, const std::type_info& iType)
    {
        cRegistry& reg = registry();
        const std::lock_guard<std::mutex> hold(reg.fLock);
        const auto found = reg.fEntries.find(iToken);
        if (found == reg.fEntries.end() || found->second.fType != std::type_index(iType))
            return {};
        return found->second.fObject.lock();
    }

    void unregister(uint64_t iToken)
    {
        cRegistry& reg = registry();
        const std::lock_guard<std::mutex> hold(reg.fLock);
        reg.fEntries.erase(iToken);
    }

    size_t getCount()
    {
        cRegistry& reg = registry();
        const std::lock_guard<std::mutex> hold(reg.fLock);
        return reg.fEntries.size();
    }
}
