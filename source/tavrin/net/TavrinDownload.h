#pragma once
// The service every download of the engine runs through: a URL into memory or into a file (resuming
// a partial file when asked), the MD5 of everything that passed, the MD5 of a file on disk, and the
// process-wide download statistics (bytes so far and a smoothed speed).

#include "PartDigestCache.h"
#include "TransferLimits.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Model
{
    class iProgress;
}
class iTavrinInputStream;
namespace juce
{
    class File;
}

class iDownloadManager
{
public:
    virtual ~iDownloadManager() = default;
    // (body text up to its first zero byte, MD5 of the body). A body longer than
    // cDownloadManager::kMaxMemoryDownloadBytes, or one declared longer, ends the download with an error.
    virtual std::pair<std::string, std::string> StartDownload(Model::iProgress* iProgress, const std::string& iUrl) = 0;
    // MD5 of the whole file after the download. An empty path fetches and hashes without writing.
    // The new bytes may take at most the space free on the file's volume when the download starts
    // (a body declared longer fails at once): past it the download fails, keeping what it wrote.
    // oFinalUrl (may be null) receives the URL the download ended at after its redirects.
    virtual std::string StartDownload(Model::iProgress* iProgress, const std::string& iUrl,
                                      const std::string& iFilePath, bool iResume,
                                      std::string* oFinalUrl = nullptr) = 0;
    virtual std::string GetFileHash(const std::string& iFilePath) = 0;
    virtual void resetDownloadStats() = 0;
    // Returns the speed (bytes per second, rounded), also given in oBytesPerSecond.
    virtual uint32_t getDownloadStats(uint64_t& oTotalBytes, uint32_t& oBytesPerSecond) = 0;
    virtual void addDownloadedBytes(int64_t iCount) = 0;
    // The pace of the newest transfer over its last two seconds as its stall watch measures it, in
    // bytes per second: the one measure every figure of a pace is given from; -1 while not known.
    virtual void setRecentBytesPerSecond(int64_t iBytesPerSecond) = 0;
    virtual int64_t getRecentBytesPerSecond() = 0;
};

// Whole seconds of wall-clock time.
typedef std::function<int64_t()> tSecondsClock;

class cDownloadManager : public iDownloadManager
{
public:
    static const int kSpeedSamples = 12;
    // Downloads into memory fetch texts (catalogues, lists, answers): a body past this is refused.
    static constexpr int64_t kMaxMemoryDownloadBytes = QVR::kMaxBodyInMemoryBytes;

    explicit cDownloadManager(std::string iCABundlePath, tSecondsClock iClock = {});

    std::pair<std::string, std::string> StartDownload(Model::iProgress* iProgress, const std::string& iUrl) override;
    std::string StartDownload(Model::iProgress* iProgress, const std::string& iUrl, const std::string& iFilePath,
                              bool iResume, std::string* oFinalUrl = nullptr) override;
    std::string GetFileHash(const std::string& iFilePath) override;
    void resetDownloadStats() override;
    uint32_t getDownloadStats(uint64_t& oTotalBytes, uint32_t& oBytesPerSecond) override;
    void addDownloadedBytes(int64_t iCount) override;
    void setRecentBytesPerSecond(int64_t iBytesPerSecond) override;
    int64_t getRecentBytesPerSecond() override;

private:
    // The MD5 state after the part on disk, read back; oSize its length. Reported as progress with
    // the pass text "checking the part on disk", outside the statistics.
    cMD5State checkPartOnDisk(Model::iProgress* iProgress, const juce::File& iFile, const std::string& iFileName,
                              int64_t& oSize);
    std::string downloadIntoFile(Model::iProgress* iProgress, const std::string& iUrl, const std::string& iFilePath,
                                 bool iResume, bool& oRangeRefused, std::string* oFinalUrl);

    tSecondsClock fClock;
    int64_t fTotalBytes = 0;
    int64_t fLastSampleTime = 0;
    int64_t fTotalAtLastSample = 0;
    float fSamples[kSpeedSamples];
    int32_t fNewestSample = kSpeedSamples - 1;
    int64_t fRecentBytesPerSecond = -1;
    std::recursive_mutex fStatsMutex;
    std::string fCABundlePath;
    cPartDigestCache fPartDigests;
};

std::shared_ptr<iDownloadManager> createDownloadManager(const std::string& iCABundlePath);

// Reads the stream to its end in 64 KiB blocks and returns its MD5 as 32 lowercase hex digits; the
// hashing runs on a second thread while the next block is read. A stop request to the job running
// the caller aborts the stream; a write error throws "write error - disk full?".
std::string hashStreamMD5(iTavrinInputStream& iStream);
// The same reading into ioMD5, which may go on from an earlier state; iAfterBlock (may be empty) is
// told the bytes hashed so far after each block. Returns the bytes hashed.
int64_t hashStreamInto(iTavrinInputStream& iStream, cOverlappedMD5& ioMD5,
                       const std::function<void(int64_t)>& iAfterBlock = {});
