#pragma once
// The URL texts the product server reads: escaped paths and form bodies.

#include <map>
#include <string>

namespace QVR::ProductServer
{
    // "%20" and friends; a broken escape stays as it is.
    std::string percentDecoded(const std::string& iText);

    // The fields of an application/x-www-form-urlencoded body ('+' is a space); a field given twice
    // keeps its first value.
    std::map<std::string, std::string> formFields(const std::string& iBody);
}
