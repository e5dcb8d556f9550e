#include "ProcessCounters.h"

#include <malloc.h>

#include <fstream>
#include <string>

namespace QVR::OS
{
    uint64_t heapBytesInUse()
    {
        const struct mallinfo2 info = ::mallinfo2();
        return info.uordblks + info.hblkhd;
    }

    uint64_t bytesWrittenByProcess()
    {
        std::ifstream io("/proc/self/io");
        std::string key;
        uint64_t value = 0;
        while (io >> key >> value)
            if (key == "wchar:")
                return value;
        return 0;
    }
}
