/*
 * Remembers, per full path, the digest of the last completed download and whether plain http was
 * involved, and throws when a program must not be started. record and forget maintain the map,
 * while checkBeforeRunning looks the path up and hashes the file again. One mutex guards the map.
 * Paths are compared as plain text, so a file must be recorded and checked under the same
 * spelling.
 */
#include "DownloadedProgramCheck.h"

#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <strings.h>

namespace QVR::DownloadedFiles
{
    namespace
    {
        struct tRecord
        {
            std::string fMd5;
            bool fPlainHttp = false;
        };

        std::mutex gMutex;
        std::map<std::string, tRecord> gRecords;
    }

    void record(const std::string& iFullPath, const std::string& iMd5, const std::string& iUrl,
                const std::string& iFinalUrl)
    {
        // An http start may have been redirected anywhere, by anyone on the way; an https start
        // that ended on http came without TLS for its last hop.
        const auto isPlainHttp = [](const std::string& iText) {
            return ::strncasecmp(iText.c_str(), "http://", 7) == 0;
        };
        tRecord entry{iMd5, isPlainHttp(iUrl) || isPlainHttp(iFinalUrl)};
        std::lock_guard<std::mutex> hold(gMutex);
        // Replaces an earlier record of the path, so only the latest download decides.
        gRecords[iFullPath] = std::move(entry);
    }

    void forget(const std::string& iFullPath)
    {
        std::lock_guard<std::mutex> hold(gMutex);
        gRecords.erase(iFullPath);
    }

    void checkBeforeRunning(const std::string& iFullPath, bool iRequireRecord, const tHasher& iHasher)
    {
        tRecord entry;
        {
            std::lock_guard<std::mutex> hold(gMutex);
            auto found = gRecords.find(iFullPath);
            if (found == gRecords.end())
            {
                if (iRequireRecord)
                    THROW(std::runtime_error("refusing to run a program that was not downloaded: " + iFullPath));
                return;
            }
            // Copied so that the file can be hashed below without holding the mutex.
            entry = found->second;
        }
        if (entry.fPlainHttp)
            THROW(std::runtime_error("refusing to run a program downloaded without TLS: " + iFullPath));
        const std::string now = iHasher(iFullPath);
        // An exact text comparison, so the hasher must write its digits in the same form as the
        // recorded digest.
        if (now != entry.fMd5)
        {
            LOG_ERROR("downloaded program changed: %s (MD5 %s at download, %s now)", iFullPath.c_str(),
                      entry.fMd5.c_str(), now.c_str());
            THROW(std::runtime_error("refusing to run a program whose content changed since its download: " +
                                     iFullPath));
        }
    }

    void clear()
    {
        std::lock_guard<std::mutex> hold(gMutex);
        gRecords.clear();
    }
}
