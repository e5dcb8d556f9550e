#pragma once
// A JSON value tagged with the name of the schema it follows: the form of every event and context.

#include <nlohmann/json.hpp>

#include <string>

namespace QVR::Tracking
{
    struct tSelfDescribingJson
    {
        std::string fSchema;
        nlohmann::json fData;

        nlohmann::json toJson() const { return nlohmann::json{{"schema", fSchema}, {"data", fData}}; }
    };

    // "iglu:" + vendor + "/" + name + "/jsonschema/" + version
    inline std::string makeSchemaName(const std::string& iVendor, const std::string& iName, const std::string& iVersion)
    {
        return "iglu:" + iVendor + "/" + iName + "/jsonschema/" + iVersion;
    }
}
