#pragma once
// A limit on the size of files this process writes, for as long as the object lives. Writing past
// it fails with EFBIG instead of raising SIGXFSZ. Tests use it to make a real write fail part-way.

#include <cstdint>

namespace QVR::OS
{
    class cScopedFileSizeLimit
    {
    public:
        explicit cScopedFileSizeLimit(uint64_t iMaxBytes);
        ~cScopedFileSizeLimit();
        cScopedFileSizeLimit(const cScopedFileSizeLimit&) = delete;
        cScopedFileSizeLimit& operator=(const cScopedFileSizeLimit&) = delete;
        bool isActive() const { return fActive; }

    private:
        bool fActive = false;
        uint64_t fPreviousSoft = 0;
        void (*fPreviousHandler)(int) = nullptr;
    };
}
