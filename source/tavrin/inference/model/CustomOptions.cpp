#include "CustomOptions.h"

#include <flatbuffers/flexbuffers.h>

namespace Inference
{
    bool cCustomOptions::read(const std::vector<uint8_t>& iBytes, cCustomOptions& oOptions, std::string& oError)
    {
        oOptions.fValues.clear();
        if (iBytes.empty())
        {
            oError = "it has no options";
            return false;
        }
        // The bytes come from the file as they are: checked whole before any value is read.
        if (!flexbuffers::VerifyBuffer(iBytes.data(), iBytes.size()))
        {
            oError = "its options are no valid flexbuffer";
            return false;
        }
        const flexbuffers::Reference root = flexbuffers::GetRoot(iBytes.data(), iBytes.size());
        if (!root.IsMap())
        {
            oError = "its options are no flexbuffer map";
            return false;
        }
        const flexbuffers::Map map = root.AsMap();
        const flexbuffers::TypedVector keys = map.Keys();
        const flexbuffers::Vector values = map.Values();
        for (size_t i = 0; i < keys.size(); ++i)
        {
            const flexbuffers::Reference value = values[i];
            cValue& entry = oOptions.fValues[keys[i].AsKey()];
            entry.fInteger = value.AsInt64();
            entry.fReal = value.AsDouble();
            entry.fFlag = value.AsBool();
        }
        return true;
    }

    int64_t cCustomOptions::integer(const std::string& iKey) const
    {
        auto found = fValues.find(iKey);
        return found == fValues.end() ? 0 : found->second.fInteger;
    }

    double cCustomOptions::real(const std::string& iKey) const
    {
        auto found = fValues.find(iKey);
        return found == fValues.end() ? 0.0 : found->second.fReal;
    }

    bool cCustomOptions::flag(const std::string& iKey) const
    {
        auto found = fValues.find(iKey);
        return found != fValues.end() && found->second.fFlag;
    }
}
