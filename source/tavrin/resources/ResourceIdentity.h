#pragma once
// The application identity the whole engine uses in paths, registry keys, version texts and
// identifiers, and the small text helpers of the resource service.

#include <ctime>
#include <string>

const char* getOnlineInstallerName();
const char* getPluginManufacturer();
const char* getPluginName();
const char* getProductId();
const char* getProductLineName();
// "4.0.6", made once; the same pointer on every call.
const char* getBinaryVersion();

// "com." + maker + "." + name with every white-space character removed and the rest in lower case.
std::string makeBundleIdentifier(const char* iName);
// Local time as "%Y-%m-%d - %H-%M-%S"; 0 means now.
std::string formatTimestamp(time_t iTime);
// "domain:name" for error texts; "NULL" for a null domain, "domain:NULL" for a null resource name.
std::string resourceAsString(const char* iDomain, const char* iResourceSpec);
