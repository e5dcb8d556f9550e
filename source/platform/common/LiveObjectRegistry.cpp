#include "LiveObjectRegistry.h"

#include "Exceptions.h"

#include <mutex>
#include <random>
#include <stdexcept>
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

        // A script that knows one token must not be able to name another: each process starts at
        // its own random point in [2^62, 2^63) and steps by a random gap of 1 to 2^32, both drawn
        // from the system's entropy source. So tokens stay far from small integers (a stray count
        // or id is never one) and have about 2^32 registrations of room before they could wrap.
        struct cRegistry
        {
            std::mutex fLock;
            std::unordered_map<uint64_t, cEntry> fEntries;
            std::random_device fEntropy;
            uint64_t fLastToken = 0;

            uint64_t draw64() { return (uint64_t(fEntropy()) << 32) ^ uint64_t(fEntropy()); }

            cRegistry() { fLastToken = (draw64() >> 2) | (1ull << 62); }

            uint64_t nextToken()
            {
                const uint64_t gap = 1 + uint64_t(uint32_t(fEntropy()));
                if (fLastToken > ~uint64_t(0) - gap)
                    THROW(std::runtime_error("live-object tokens exhausted"));
                fLastToken += gap;
                return fLastToken;
            }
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
        const uint64_t token = reg.nextToken();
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
