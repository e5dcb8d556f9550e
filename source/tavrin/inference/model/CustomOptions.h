#pragma once
// The options of a custom operator: a flexbuffer map in the operator's custom options, read as the
// converter's runtime reads them (a key the map lacks reads as zero or false, a number of another
// kind converts, as flexbuffers' own accessors do).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Inference
{
    class cCustomOptions
    {
    public:
        // False, with the reason in oError, when the bytes are no flexbuffer map.
        static bool read(const std::vector<uint8_t>& iBytes, cCustomOptions& oOptions, std::string& oError);

        bool has(const std::string& iKey) const { return fValues.count(iKey) != 0; }
        int64_t integer(const std::string& iKey) const;
        double real(const std::string& iKey) const;
        bool flag(const std::string& iKey) const;

    private:
        struct cValue
        {
            int64_t fInteger = 0;
            double fReal = 0.0;
            bool fFlag = false;
        };
        std::map<std::string, cValue> fValues;
    };
}
