#pragma once
// A libcurl easy handle of a script's own: options set by their libcurl names, header lines, a
// resource sent as the body and a resource that receives the answer, each optionally guarded by a
// base64 SHA-256 digest, and one transfer.
//
// Bridge handles speak only http and https, and options that weaken TLS verification are refused
// unless the developer switch file allows them.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class iTavrinHTTPGlobalState;

class iCurlBridge
{
public:
    virtual ~iCurlBridge() = default;
    virtual void appendHeader(const std::string& iLine) = 0;
    // Option names are libcurl's without the "CURLOPT_" prefix. Both return libcurl's result code.
    virtual int32_t setOptionLong(const std::string& iName, int32_t iValue) = 0;
    virtual int32_t setOptionString(const std::string& iName, const std::string& iValue) = 0;
    // Both texts empty: the body is not stored / nothing is sent. Digests empty: not checked.
    virtual void setSaveTarget(const std::string& iDomain, const std::string& iPath) = 0;
    virtual void setSaveHash(const std::string& iDigest) = 0;
    virtual void setSendSource(const std::string& iDomain, const std::string& iPath) = 0;
    virtual void setSendHash(const std::string& iDigest) = 0;
    // Runs the transfer; oBody receives the response body. Returns the HTTP response code.
    virtual int32_t perform(std::vector<uint8_t>& oBody) = 0;
};

// A bridge on a freshly acquired handle of iState, which the bridge keeps alive.
std::shared_ptr<iCurlBridge> createCurlBridge(const std::shared_ptr<iTavrinHTTPGlobalState>& iState);
// The same on the services object's HTTP state.
std::shared_ptr<iCurlBridge> createCurlBridge();

namespace QVR
{
    // The standard base64 text of the SHA-256 digest of the bytes.
    std::string sha256Base64(const void* iData, size_t iSize);

    // The user-domain switch file that lets scripts weaken TLS verification on their bridges.
    extern const char* const kCurlBridgeInsecureSwitchFile;
}
