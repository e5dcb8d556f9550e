#pragma once
// Usage reporting: a plug-in session per client, GUI sessions while the window is open, and the
// parameters the user changes. Events are stored locally and sent in the background.

#include <cstdint>
#include <memory>
#include <string>

// Copied into the client at creation; the script's table uses the same names without the "f".
struct cAnalyticsContext
{
    int64_t fUserId = 0;
    int32_t fScreenWidth = 0;
    int32_t fScreenHeight = 0;
    std::string fSpliceId;
    std::string fComputerId;  // empty: no computer context
    std::string fTimezone;
    std::string fHost;         // empty: no host context
    std::string fHostVersion;  // empty: the host context has the name alone
    std::string fProductName;
    std::string fProductVersion;

    // One DEBUG line per field, in the order above.
    void print() const;
};

class iAnalytics
{
public:
    virtual ~iAnalytics() = default;
    virtual void trackParameterChanged(const std::string& iName, const std::string& iValue) = 0;
    virtual void trackParameterChanged(const std::string& iName, bool iValue) = 0;
    virtual void trackParameterChanged(const std::string& iName, double iValue) = 0;
    virtual void guiSessionStart() = 0;
    virtual void guiSessionEnd() = 0;
};

// A client whose events are stored at iEventStorePath (empty: in memory only). Fails, and no client
// exists, when the store cannot be opened or the analytics settings lack a collector host or a
// schema vendor.
std::unique_ptr<iAnalytics> createAnalytics(std::string iEventStorePath, const cAnalyticsContext& iContext);
