#include "TavrinDownloadStream.h"

#include "TavrinDownload.h"
#include "SecretMasking.h"
#include "TransferLimits.h"
#include "platform/common/LogUtils.h"
#include "platform/common/TeqThreads.h"
#include "platform/common/TraceScope.h"
#include "tavrin/globals/Progress.h"

#include <algorithm>

namespace
{
    const int kStopWaitMilliseconds = 5000;
    const uint32_t kEmptyRingWaitMilliseconds = 10;
    // Only a bound: the reader's pops and abort() wake a waiting transfer at once.
    const uint32_t kFullRingWaitMilliseconds = 100;
    // The longest bytes received wait in the output's buffer before they reach the disk.
    constexpr std::chrono::seconds kLongestUnflushed{1};
    // A transfer's pace is told once its looks span a fifth of a second.
    constexpr std::chrono::milliseconds kPaceKnownSpan{200};

    bool isSuccessCode(long iCode) { return iCode >= 200 && iCode <= 299; }

    cDownloadPaceWatch paceWatchOfLimits()
    {
        const QVR::cTransferLimits limits = QVR::transferLimits();
        return cDownloadPaceWatch(limits.fSlowBytesPerSecond, limits.fSlowSeconds);
    }
}

cDownloaderInputStreamCurl::cDownloaderInputStreamCurl(Model::iProgress* iProgress, const cHTTPRequest& iRequest,
                                                       std::shared_ptr<juce::OutputStream> iOutput,
                                                       iDownloadManager* iManager,
                                                       std::unique_ptr<juce::InputStream> iPartOnDisk,
                                                       cDownloadLimit iLimit, int64_t iHashedPart)
    : juce::Thread("DL stream curl"), fOutput(std::move(iOutput)), fExecutor(std::make_unique<tavrinHTTPImpl>()),
      fRing(kRingCapacity), fManager(iManager), fRequest(iRequest), fPartOnDisk(std::move(iPartOnDisk)),
      fProgress(iProgress), fLimit(std::move(iLimit)), fPaceWatch(paceWatchOfLimits()),
      fSilenceSeconds(QVR::transferLimits().fDownloadSilenceSeconds)
{
    if (fPartOnDisk)
        fResumeOffset = std::max<int64_t>(fPartOnDisk->getTotalLength(), 0);
    else if (iHashedPart > 0)
        fResumeOffset = fPartOnDiskDelivered = iHashedPart;
    fPosition.store(fResumeOffset);
    // The pace told is this transfer's own from here on, never the one before it.
    if (fManager)
        fManager->setRecentBytesPerSecond(-1);
    fTransferRunning.store(true);
    if (!startThread())
    {
        // Without its thread the stream ends at once as a failed transfer, never waiting for bytes.
        fTransferResult = CURLE_FAILED_INIT;
        fErrorText = "the transfer thread could not be started";
        fTransferRunning.store(false);
    }
}

cDownloaderInputStreamCurl::~cDownloaderInputStreamCurl()
{
    // A transfer still running ends at libcurl's next write or progress call; the low-speed limit
    // bounds how long that can take, and the thread must be gone before its data is.
    abortAndWake();
    signalThreadShouldExit();
    if (!waitForThreadToExit(kStopWaitMilliseconds))
    {
        LOG_ERROR("%s", "~cDownloaderInputStreamCurl: Failed to cleanly stop cDownloaderInputStreamCurl within 5 "
                        "seconds!");
        waitForThreadToExit(-1);
    }
}

void cDownloaderInputStreamCurl::run()
{
    fResponseCode = fExecutor->makeRequestWriter(this, fRequest, fSilenceSeconds, static_cast<uint64_t>(fResumeOffset));
    fTransferResult = fExecutor->getTransferResult();
    fErrorText = fExecutor->getErrorText();
    // A transfer that ended within its first fifth of a second leaves its overall pace.
    const int64_t overall = fPaceWatch.recentBytesPerSecond(std::chrono::milliseconds::zero());
    if (fManager && overall >= 0)
        fManager->setRecentBytesPerSecond(overall);
    if (fStalled)
    {
        // Told as a time-out, as libcurl tells a silent transfer: the caller tries again, resuming.
        fTransferResult = CURLE_OPERATION_TIMEDOUT;
        fErrorText = "the download stalled: " + fPaceWatch.describe();
    }
    fFinalUrl = fExecutor->getEffectiveUrl();
    fRangeTotal = fExecutor->getRangeTotal();
    fTransferRunning.store(false);
    wakeReader();
}

bool cDownloaderInputStreamCurl::abort() { return abortAndWake(); }

bool cDownloaderInputStreamCurl::abortAndWake()
{
    const bool wasAborted = fAborted.exchange(true);
    fSpaceEvent.signal();
    fDataEvent.signal();
    return wasAborted;
}

void cDownloaderInputStreamCurl::wakeReader()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (fReaderWaiting.load())
        fDataEvent.signal();
}

void cDownloaderInputStreamCurl::wakeWriter()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // Once a quarter of the ring is free, so that a transfer ahead of its reader wakes once per
    // 256 KiB rather than once per read.
    if (fWriterWaiting.load() && fRing.getCount() <= kRingCapacity - kRingCapacity / 4)
        fSpaceEvent.signal();
}

bool cDownloaderInputStreamCurl::isAcceptableAnswer(long iCode) const { return isSuccessCode(iCode); }

std::string cDownloaderInputStreamCurl::excessOver(size_t iBytes) const
{
    if (fLimit.fBytes < 0)
        return {};
    const int64_t declared = fExecutor->getDeclaredLength();
    if (declared > fLimit.fBytes)
        return "the server declared " + std::to_string(declared) + " bytes, more than " + fLimit.fWhat;
    if (fReceived + static_cast<int64_t>(iBytes) > fLimit.fBytes)
        return "the body went past " + fLimit.fWhat;
    return {};
}

size_t cDownloaderInputStreamCurl::write(const void* iData, size_t iSize, size_t iCount)
{
    TRACE_SCOPE_DEBUG("cDownloaderInputStreamCurl::write");
    const size_t bytes = iSize * iCount;
    LOG_DEBUG("write\t%d", static_cast<int>(bytes));
    if (fAborted.load())
    {
        LOG_INFO("%s abort", "cDownloaderInputStreamCurl::write");
        return 0;
    }
    if (!fAnswerChecked)
    {
        // An error page is no part of the file: it never reaches the output or the hash.
        fAnswerChecked = true;
        const long code = fExecutor->getResponseCode();
        if (!isAcceptableAnswer(code))
        {
            fRefusedCode.store(code);
            LOG_INFO("download answer %ld refused: %s", code, QVR::maskSecrets(fRequest.fUrl).c_str());
            return 0;
        }
    }
    // A server that sends for ever, or declares more than may be kept, is stopped before its bytes pile up.
    const std::string excess = excessOver(bytes);
    if (!excess.empty())
    {
        fTooLargeText = excess;
        fTooLarge.store(true);
        LOG_INFO("download stopped, %s: %s", excess.c_str(), QVR::maskSecrets(fRequest.fUrl).c_str());
        return 0;
    }
    fReceived += static_cast<int64_t>(bytes);
    const uint8_t* data = static_cast<const uint8_t*>(iData);
    size_t left = bytes;
    while (left > 0)
    {
        const int chunk = static_cast<int>(std::min<size_t>(left, static_cast<size_t>(kRingCapacity)));
        int pushed = fRing.push(chunk, data);
        if (pushed <= 0)
        {
            // A reader that has given up never leaves the transfer waiting here.
            if (fAborted.load())
            {
                LOG_INFO("%s abort", "cDownloaderInputStreamCurl::write");
                return 0;
            }
            LOG_DEBUG("buffer full\t%d", fRing.getCount());
            // Say so first, then look again: a pop after the flag is seen signals the event.
            fWriterWaiting.store(true);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            pushed = fRing.push(chunk, data);
            if (pushed <= 0 && !fAborted.load())
            {
                fSpaceEvent.wait(kFullRingWaitMilliseconds);
                // The reader is behind, not the server.
                fPaceWatch.restart();
            }
            fWriterWaiting.store(false);
            if (pushed <= 0)
                continue;
        }
        data += pushed;
        left -= static_cast<size_t>(pushed);
        wakeReader();
    }
    LOG_DEBUG("buffer\t%d", fRing.getCount());
    return bytes;
}

int cDownloaderInputStreamCurl::progress(uint64_t iTotalBytes, uint64_t iReceivedBytes)
{
    TRACE_SCOPE_DEBUG("cDownloaderInputStreamCurl::progress");
    LOG_DEBUG("downld\t%d", static_cast<int>(iReceivedBytes));
    LOG_DEBUG("total\t%d", static_cast<int>(iTotalBytes));
    if (fAborted.load())
    {
        LOG_INFO("%s abort", "cDownloaderInputStreamCurl::progress");
        return 1;
    }
    const bool stalled = fPaceWatch.isStalled(static_cast<int64_t>(iReceivedBytes));
    if (fManager)
        fManager->setRecentBytesPerSecond(fPaceWatch.recentBytesPerSecond(kPaceKnownSpan));
    if (stalled)
    {
        fStalled = true;
        LOG_INFO("download stalled, %s: %s", fPaceWatch.describe().c_str(), QVR::maskSecrets(fRequest.fUrl).c_str());
        return 1;
    }
    // Before libcurl knows the size the fraction would be against the part on disk alone.
    if (iTotalBytes > 0)
        fTotalLength.store(static_cast<int64_t>(iTotalBytes) + fResumeOffset);
    reportProgress();
    return 0;
}

int cDownloaderInputStreamCurl::read(void* oBuffer, int iMaxBytes)
{
    TRACE_SCOPE_DEBUG("cDownloaderInputStreamCurl::read");
    LOG_DEBUG("readmax\t%d", iMaxBytes);
    if (fAborted.load())
    {
        LOG_INFO("%s abort", "cDownloaderInputStreamCurl::read");
        return 0;
    }
    if (iMaxBytes <= 0)
        return 0;

    if (fPartOnDiskDelivered < fResumeOffset)
    {
        const int wanted = static_cast<int>(std::min<int64_t>(iMaxBytes, fResumeOffset - fPartOnDiskDelivered));
        const int got = fPartOnDisk->read(oBuffer, wanted);
        if (got <= 0)
        {
            abortAndWake();
            fWriteError.store(true);
            LOG_INFO("%s abort", "cDownloaderInputStreamCurl::read");
            return -1;
        }
        fPartOnDiskDelivered += got;
        return got;
    }

    while (fRing.getCount() == 0)
    {
        if (!fTransferRunning.load())
        {
            // A last block committed just before the transfer ended is still delivered.
            if (fRing.getCount() == 0)
                return 0;
            break;
        }
        if (fAborted.load())
        {
            LOG_INFO("%s abort", "cDownloaderInputStreamCurl::read");
            return 0;
        }
        // A server that pauses leaves nothing received only in memory.
        flushOutputWhenDue();
        // Woken by the next block or the end of the transfer; the bound keeps the old polling
        // interval as a fallback.
        fReaderWaiting.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (fRing.getCount() == 0 && fTransferRunning.load() && !fAborted.load())
            fDataEvent.wait(kEmptyRingWaitMilliseconds);
        fReaderWaiting.store(false);
    }

    const int available = fRing.getCount();
    const int count = std::min(iMaxBytes, available);
    LOG_DEBUG("buffer\t%d", available);
    uint8_t* target = static_cast<uint8_t*>(oBuffer);
    for (int done = 0; done < count;)
        done += fRing.pop(count - done, target + done);
    wakeWriter();
    LOG_DEBUG("read\t%d", count);

    if (fOutput)
    {
        if (!fOutput->write(oBuffer, static_cast<size_t>(count)))
        {
            abortAndWake();
            fWriteError.store(true);
            LOG_INFO("%s abort", "cDownloaderInputStreamCurl::read");
            return -1;
        }
        const int64_t position = fPosition.fetch_add(count) + count;
        LOG_DEBUG("written\t%d", static_cast<int>(position));
        if (!fUnflushed)
        {
            fUnflushed = true;
            fUnflushedSince = std::chrono::steady_clock::now();
        }
        flushOutputWhenDue();
        reportProgress();
    }
    if (fManager)
        fManager->addDownloadedBytes(count);
    return count;
}

void cDownloaderInputStreamCurl::flushOutputWhenDue()
{
    if (!fUnflushed || std::chrono::steady_clock::now() - fUnflushedSince < kLongestUnflushed)
        return;
    // A failed flush is remembered by the output: its next write, or its finish, reports it.
    fOutput->flush();
    fUnflushed = false;
}

void cDownloaderInputStreamCurl::reportProgress()
{
    if (!fOutput || !fProgress)
        return;
    std::lock_guard<std::mutex> lock(fProgressMutex);
    const int64_t position = fPosition.load();
    const int64_t total = fTotalLength.load();
    if (total != 0)
        fProgress->setProgress(static_cast<float>(static_cast<double>(position) / static_cast<double>(total)),
                               static_cast<uint64_t>(position), static_cast<uint64_t>(total), std::string(), 0, 1,
                               std::string());
}

eDownloadOutcome cDownloaderInputStreamCurl::getOutcome() const
{
    if (fWriteError.load())
        return eDownloadOutcome_writeError;
    if (fTransferRunning.load())
        return fAborted.load() ? eDownloadOutcome_aborted : eDownloadOutcome_running;
    const long refused = fRefusedCode.load();
    const long code = refused != 0 ? refused : fResponseCode;
    // libcurl reports an answer without the asked-for range as a range error, error pages included.
    if (fResumeOffset > 0 && (code == 416 || (fTransferResult == CURLE_RANGE_ERROR && isSuccessCode(code))))
        return eDownloadOutcome_rangeRefused;
    if (refused != 0)
        return eDownloadOutcome_httpError;
    if (fTooLarge.load())
        return eDownloadOutcome_tooLarge;
    if (fAborted.load())
        return eDownloadOutcome_aborted;
    if (code != 0 && !isSuccessCode(code) && (fTransferResult == CURLE_OK || fTransferResult == CURLE_RANGE_ERROR))
        return eDownloadOutcome_httpError;
    if (fTransferResult != CURLE_OK)
        return eDownloadOutcome_transferFailed;
    if (!isSuccessCode(code))
        return eDownloadOutcome_httpError;
    return eDownloadOutcome_complete;
}

std::string cDownloaderInputStreamCurl::describeFailure() const
{
    switch (getOutcome())
    {
    case eDownloadOutcome_running: return "the transfer is still running";
    case eDownloadOutcome_complete: return {};
    case eDownloadOutcome_aborted: return "the download was stopped";
    case eDownloadOutcome_writeError: return "write error - disk full?";
    case eDownloadOutcome_tooLarge: return fTooLargeText;
    case eDownloadOutcome_rangeRefused: return "the server would not resume from byte " + std::to_string(fResumeOffset);
    case eDownloadOutcome_httpError:
    {
        const long refused = fRefusedCode.load();
        return "HTTP " + std::to_string(refused != 0 ? refused : fResponseCode);
    }
    case eDownloadOutcome_transferFailed:
        return "connection failed (" + std::to_string(static_cast<int>(fTransferResult)) + "): " +
               (fErrorText.empty() ? std::string(curl_easy_strerror(fTransferResult)) : fErrorText);
    }
    return {};
}

cDownloaderInputStream::cDownloaderInputStream(std::unique_ptr<juce::InputStream> iStream, iDownloadManager* iManager)
    : fStream(std::move(iStream)), fManager(iManager)
{
}

int cDownloaderInputStream::read(void* oBuffer, int iMaxBytes)
{
    TRACE_SCOPE_DEBUG("cDownloaderInputStream::read");
    LOG_DEBUG("readmax\t%d", iMaxBytes);
    if (fAborted.load() || fStream->isExhausted())
    {
        LOG_INFO("%s abort", "cDownloaderInputStream::read");
        return 0;
    }
    const int count = fStream->read(oBuffer, iMaxBytes);
    LOG_DEBUG("read\t%d", count);
    if (fManager && count > 0)
        fManager->addDownloadedBytes(count);
    return count;
}

std::unique_ptr<cDownloaderInputStreamCurl> createFileDownloadStream(Model::iProgress* iProgress,
                                                                     const std::string& iUrl,
                                                                     std::shared_ptr<juce::OutputStream> iOutput,
                                                                     iDownloadManager* iManager,
                                                                     std::unique_ptr<juce::InputStream> iPartOnDisk,
                                                                     cDownloadLimit iLimit, int64_t iHashedPart)
{
    return std::make_unique<cDownloaderInputStreamCurl>(iProgress, cHTTPRequest(iUrl), std::move(iOutput), iManager,
                                                        std::move(iPartOnDisk), std::move(iLimit), iHashedPart);
}

std::unique_ptr<cDownloaderInputStreamCurl> createMemoryDownloadStream(Model::iProgress* iProgress,
                                                                       const std::string& iUrl,
                                                                       std::shared_ptr<juce::OutputStream> iOutput,
                                                                       iDownloadManager* iManager,
                                                                       cDownloadLimit iLimit)
{
    return std::make_unique<cDownloaderInputStreamCurl>(iProgress, cHTTPRequest(iUrl), std::move(iOutput), iManager,
                                                        nullptr, std::move(iLimit));
}
