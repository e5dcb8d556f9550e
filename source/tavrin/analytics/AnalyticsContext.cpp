/*
 * Writes each field of the context to the debug log, so a log shows which ids, host and product
 * the events were built from.
 */
#include "Analytics.h"

#include "platform/common/LogUtils.h"

#include <cinttypes>

void cAnalyticsContext::print() const
{
    // PRId64 expands to the length modifier that fits int64_t on the platform.
    LOG_DEBUG("Context: userId = %" PRId64, fUserId);
    LOG_DEBUG("Context: screenWidth = %d", fScreenWidth);
    LOG_DEBUG("Context: screenHeight = %d", fScreenHeight);
    LOG_DEBUG("Context: spliceId = %s", fSpliceId.c_str());
    LOG_DEBUG("Context: computerId = %s", fComputerId.c_str());
    LOG_DEBUG("Context: timezone = %s", fTimezone.c_str());
    LOG_DEBUG("Context: host = %s", fHost.c_str());
    LOG_DEBUG("Context: hostVersion = %s", fHostVersion.c_str());
    LOG_DEBUG("Context: productName = %s", fProductName.c_str());
    LOG_DEBUG("Context: productVersion = %s", fProductVersion.c_str());
}
