#pragma once
// Opaque 8-byte tokens for live objects whose "address" travels in Model strings (the audio root
// holders in "AudioRootPtr", sample sources and the like). Scripts can write any bytes there, so
// a reader never dereferences what it finds: it asks the registry, which answers only for a token
// it handed out, whose object is still alive and of the asked type. One registry per process,
// shared by the GUI, the audio engine and the sample sources; every call is thread-safe.

#include <cstdint>
#include <memory>
#include <typeindex>
#include <typeinfo>

namespace LiveObjects
{
    // Never 0; a token is not reused within the process, and is not predictable from the tokens
    // handed out before it (random start and gaps).
    uint64_t registerErased(const std::weak_ptr<void>& iObject, const std::type_info& iType);
    std::shared_ptr<void> findErased(uint64_t iToken, const std::type_info& iType);
    void unregister(uint64_t iToken);
    // Registered tokens, dead or alive (for tests and leak checks).
    size_t getCount();

    template <typename T>
    uint64_t registerObject(const std::shared_ptr<T>& iObject)
    {
        return registerErased(std::weak_ptr<void>(std::static_pointer_cast<void>(iObject)), typeid(T));
    }

    // Empty for an unknown or withdrawn token, a dead object or another type.
    template <typename T>
    std::shared_ptr<T> find(uint64_t iToken)
    {
        return std::static_pointer_cast<T>(findErased(iToken, typeid(T)));
    }

    // Holds one registration and withdraws it when destroyed.
    class cToken
    {
    public:
        cToken() = default;
        template <typename T>
        explicit cToken(const std::shared_ptr<T>& iObject) : fToken(registerObject(iObject))
        {
        }
        ~cToken() { reset(); }
        cToken(cToken&& ioOther) noexcept : fToken(ioOther.fToken) { ioOther.fToken = 0; }
        cToken& operator=(cToken&& ioOther) noexcept
        {
            if (this != &ioOther)
            {
                reset();
                fToken = ioOther.fToken;
                ioOther.fToken = 0;
            }
            return *this;
        }
        cToken(const cToken&) = delete;
        cToken& operator=(const cToken&) = delete;

        void reset()
        {
            if (fToken != 0)
                unregister(fToken);
            fToken = 0;
        }
        uint64_t get() const { return fToken; }

    private:
        uint64_t fToken = 0;
    };
}
