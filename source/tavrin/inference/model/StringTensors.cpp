#include "StringTensors.h"

#include <algorithm>

namespace Inference
{
    namespace
    {
        void putInt32(std::vector<uint8_t>& ioBytes, size_t iAt, uint32_t iValue)
        {
            for (size_t k = 0; k < 4; ++k)
                ioBytes[iAt + k] = uint8_t(iValue >> (8 * k));
        }

        uint32_t int32At(const uint8_t* iBytes)
        {
            return uint32_t(iBytes[0]) | uint32_t(iBytes[1]) << 8 | uint32_t(iBytes[2]) << 16 | uint32_t(iBytes[3]) << 24;
        }
    }

    std::vector<uint8_t> packStrings(const std::vector<std::string>& iStrings)
    {
        const size_t header = 4 * (iStrings.size() + 2);
        size_t total = header;
        for (const std::string& text : iStrings)
            total += text.size();
        std::vector<uint8_t> bytes(total);
        putInt32(bytes, 0, uint32_t(iStrings.size()));
        size_t at = header;
        for (size_t i = 0; i < iStrings.size(); ++i)
        {
            putInt32(bytes, 4 * (i + 1), uint32_t(at));
            std::copy(iStrings[i].begin(), iStrings[i].end(), bytes.begin() + std::ptrdiff_t(at));
            at += iStrings[i].size();
        }
        putInt32(bytes, 4 * (iStrings.size() + 1), uint32_t(at));
        return bytes;
    }

    std::vector<std::string> stringsOf(const cTensor& iTensor)
    {
        std::vector<std::string> strings(iTensor.fStrings.begin(),
                                         iTensor.fStrings.begin() + std::ptrdiff_t(std::min<size_t>(iTensor.fStrings.size(), size_t(iTensor.elements()))));
        strings.resize(size_t(iTensor.elements()));
        return strings;
    }

    bool unpackStrings(const uint8_t* iBytes, size_t iSize, std::vector<std::string>& oStrings)
    {
        if (iSize < 4)
            return false;
        const uint64_t count = int32At(iBytes);
        const uint64_t header = 4 * (count + 2);
        if (count > 0x7fffffffu || header > iSize)
            return false;
        oStrings.clear();
        oStrings.reserve(size_t(count));
        uint64_t start = int32At(iBytes + 4);
        if (start != header)
            return false;
        for (uint64_t i = 0; i < count; ++i)
        {
            const uint64_t end = int32At(iBytes + 4 * (i + 2));
            if (end < start || end > iSize)
                return false;
            oStrings.emplace_back(reinterpret_cast<const char*>(iBytes) + start, size_t(end - start));
            start = end;
        }
        return true;  // bytes past the last string are not part of it
    }
}
