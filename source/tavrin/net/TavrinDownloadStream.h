#pragma once
// A download read like a file. The transfer runs on a "DL stream curl" thread that feeds a 1 MiB
// lock-free ring; the reader (a job thread that hashes) takes the bytes from the ring, copies them
// to the output (flushed at least once a second), reports progress and counts them into the
// download statistics. When resuming, the
// reader is first given the part already on disk, so it sees the whole file.

#include "DownloadPaceWatch.h"
#include "TavrinHTTP.h"
#include "platform/common/LockFreeFifo.h"
#include "platform/common/TeqThreads.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Model
{
    class iProgress;
}
class iDownloadManager;

class iTavrinInputStream : public juce::InputStream
{
public:
    // Ends the stream: later reads give 0. Returns whether it was aborted before.
    virtual bool abort() = 0;
    virtual bool hasWriteError() = 0;
};

// How a transfer stream ended, known once a read has returned 0 or -1.
enum eDownloadOutcome
{
    eDownloadOutcome_running = 0,
    eDownloadOutcome_complete,       // libcurl finished with a 2xx answer
    eDownloadOutcome_aborted,        // abort() (a stopped job, or the stream going away)
    eDownloadOutcome_transferFailed, // libcurl gave up: no connection, dropped, too slow, redirect loop ...
    eDownloadOutcome_httpError,      // an answer other than 2xx; its body was not delivered
    eDownloadOutcome_rangeRefused,   // the server would not send the rest of a part on disk
    eDownloadOutcome_writeError,     // the output or the part on disk failed
    eDownloadOutcome_tooLarge,       // the body passed the stream's limit, or declared more than it
};

// The most body bytes a transfer may bring (beyond a part on disk), and the words that name that
// limit in the failure ("the 33554432-byte limit of a download into memory"). Negative: none.
struct cDownloadLimit
{
    int64_t fBytes = -1;
    std::string fWhat;
};

class cDownloaderInputStreamCurl : public iTavrinInputStream, public iTavrinHTTPWriter, private juce::Thread
{
public:
    static constexpr int kRingCapacity = 1 << 20;
    // A download that brings no byte for its silence limit (cTransferLimits: 10 seconds), or whose
    // connection (TLS included) is not set up within it, ends as a failed transfer, as a lost
    // connection does: a frozen server is told and tried again rather than waited for without end.
    // One that still brings bytes, but too few for too long (less than 1024 bytes per second for 30
    // seconds), ends the same way, as stalled.

    // Starts the transfer at once. iPartOnDisk (may be null) is taken over; its length is the resume
    // offset, and its bytes are delivered first. Without one, iHashedPart (when above 0) is the
    // resume offset of a part the reader has already seen: only the new bytes are delivered. A
    // body that declares or brings more than iLimit ends as eDownloadOutcome_tooLarge.
    cDownloaderInputStreamCurl(Model::iProgress* iProgress, const cHTTPRequest& iRequest,
                               std::shared_ptr<juce::OutputStream> iOutput, iDownloadManager* iManager,
                               std::unique_ptr<juce::InputStream> iPartOnDisk, cDownloadLimit iLimit = {},
                               int64_t iHashedPart = 0);
    ~cDownloaderInputStreamCurl() override;

    juce::int64 getTotalLength() override { return fTotalLength.load(); }
    bool isExhausted() override { return !fTransferRunning.load(); }
    int read(void* oBuffer, int iMaxBytes) override;
    juce::int64 getPosition() override { return fPosition.load(); }
    bool setPosition(juce::int64) override { return false; }

    bool abort() override;
    bool hasWriteError() override { return fWriteError.load(); }

    size_t write(const void* iData, size_t iSize, size_t iCount) override;
    int progress(uint64_t iTotalBytes, uint64_t iReceivedBytes) override;

    eDownloadOutcome getOutcome() const;
    // What went wrong, for messages: libcurl's text, the HTTP code ... ("" when complete).
    std::string describeFailure() const;
    int64_t getResumeOffset() const { return fResumeOffset; }
    // The whole length the answer's Content-Range gave (-1: none); known once a read has returned 0 or -1.
    int64_t getRangeTotal() const { return fRangeTotal; }
    // The URL the transfer ended at after its redirects; known once a read has returned 0 or -1.
    const std::string& getFinalUrl() const { return fFinalUrl; }

private:
    void run() override;
    void reportProgress();
    // Hands what the output buffers to the disk once it has waited there a second, so that the part
    // on disk follows the bytes received however slowly they come.
    void flushOutputWhenDue();
    // Sets the abort flag and wakes a side that waits for the ring; returns the flag's old value.
    bool abortAndWake();
    // Wake the other side when it said it waits (the flag is set before its last look at the ring).
    void wakeReader();
    void wakeWriter();
    bool isAcceptableAnswer(long iCode) const;
    // The failure when iBytes more would pass the limit ("" while they fit).
    std::string excessOver(size_t iBytes) const;

    std::shared_ptr<juce::OutputStream> fOutput;
    std::atomic<bool> fAborted{false};
    std::atomic<bool> fWriteError{false};
    std::atomic<bool> fTransferRunning{true};
    std::atomic<int64_t> fPosition{0};
    std::atomic<int64_t> fTotalLength{0};
    int64_t fPartOnDiskDelivered = 0;
    int64_t fResumeOffset = 0;
    std::unique_ptr<tavrinHTTPImpl> fExecutor;
    cLockFreeFifo<uint8_t> fRing;
    // The transfer waits on fSpaceEvent while the ring is full, the reader on fDataEvent while it is
    // empty; each says so in its flag first, so the other side signals only when someone waits.
    TeqThreads::Event fSpaceEvent;
    TeqThreads::Event fDataEvent;
    std::atomic<bool> fWriterWaiting{false};
    std::atomic<bool> fReaderWaiting{false};
    iDownloadManager* fManager;
    const cHTTPRequest fRequest;
    std::unique_ptr<juce::InputStream> fPartOnDisk;
    std::mutex fProgressMutex;
    Model::iProgress* fProgress;
    // Reader side: whether the output holds bytes not yet flushed, and since when.
    bool fUnflushed = false;
    std::chrono::steady_clock::time_point fUnflushedSince;

    // Written by the transfer thread before fTransferRunning clears, read after.
    bool fAnswerChecked = false;
    std::atomic<long> fRefusedCode{0};
    const cDownloadLimit fLimit;
    int64_t fReceived = 0;  // body bytes the transfer has brought
    std::atomic<bool> fTooLarge{false};
    std::string fTooLargeText;
    cDownloadPaceWatch fPaceWatch;
    const int32_t fSilenceSeconds;
    bool fStalled = false;
    CURLcode fTransferResult = CURLE_OK;
    long fResponseCode = 0;
    std::string fErrorText;
    std::string fFinalUrl;
    int64_t fRangeTotal = -1;
};

// A file being hashed: the same abort flag and statistics over an ordinary input stream.
class cDownloaderInputStream : public iTavrinInputStream
{
public:
    cDownloaderInputStream(std::unique_ptr<juce::InputStream> iStream, iDownloadManager* iManager);

    juce::int64 getTotalLength() override { return fStream->getTotalLength(); }
    bool isExhausted() override { return fStream->isExhausted(); }
    int read(void* oBuffer, int iMaxBytes) override;
    juce::int64 getPosition() override { return fStream->getPosition(); }
    bool setPosition(juce::int64 iPosition) override { return fStream->setPosition(iPosition); }

    bool abort() override { return fAborted.exchange(true); }
    bool isAborted() const { return fAborted.load(); }
    bool hasWriteError() override { return fWriteError; }

private:
    std::unique_ptr<juce::InputStream> fStream;
    std::atomic<bool> fAborted{false};
    bool fWriteError = false;
    iDownloadManager* fManager;
};

// A file download (iPartOnDisk may be null) and a memory download; both fetch iUrl alone.
std::unique_ptr<cDownloaderInputStreamCurl> createFileDownloadStream(Model::iProgress* iProgress,
                                                                     const std::string& iUrl,
                                                                     std::shared_ptr<juce::OutputStream> iOutput,
                                                                     iDownloadManager* iManager,
                                                                     std::unique_ptr<juce::InputStream> iPartOnDisk,
                                                                     cDownloadLimit iLimit = {}, int64_t iHashedPart = 0);
std::unique_ptr<cDownloaderInputStreamCurl> createMemoryDownloadStream(Model::iProgress* iProgress,
                                                                       const std::string& iUrl,
                                                                       std::shared_ptr<juce::OutputStream> iOutput,
                                                                       iDownloadManager* iManager,
                                                                       cDownloadLimit iLimit = {});
