#include "TavrinDownload.h"

#include "DownloadFileOutput.h"
#include "OverlappedMD5.h"
#include "SecretMasking.h"
#include "TavrinDownloadStream.h"
#include "TransferLimits.h"
#include "platform/common/Exceptions.h"
#include "platform/common/ExpectedFailure.h"
#include "platform/common/LogUtils.h"
#include "platform/os/DiskSpace.h"
#include "platform/os/SystemError.h"
#include "tavrin/globals/Progress.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace
{
    const int kHashBlockBytes = static_cast<int>(cOverlappedMD5::kBlockBytes);
    const int kFileOutputBufferBytes = 32768;
    // How often reading back a part on disk tells how far it got, and the pass texts that say it is
    // being read and (its last report) that it was: the request goes out right after.
    const int64_t kCheckReportBytes = 8 * 1024 * 1024;
    const char* const kCheckingPart = "checking the part on disk";
    const char* const kPartChecked = "the part on disk is checked";

    const char* const kTransferErrorText =
        "An error occurred during data transfer, make sure there is enough disk space available. If this is not "
        "the problem, contact support.\n Error information:\n";

    const char* const kWriteErrorText = "write error - disk full?";

    // A disk that takes no more (full, or a file size limit) is no fault of the program: one WARNING
    // line with what the system said ("disk full?" is a guess), and the transfer's error text for
    // the caller.
    [[noreturn]] void throwWriteFailure(const std::string& iFileName, int iError)
    {
        logPrintf(eLogLevel_Info, "WARNING: download: writing %s failed: %s (%s)", iFileName.c_str(),
                  iError != 0 ? QVR::OS::errorText(iError).c_str() : "the disk took no more", kWriteErrorText);
        throw QVR::xExpectedFailure(std::string(kTransferErrorText) + "download: " + kWriteErrorText);
    }

    int64_t wallClockSeconds()
    {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    juce::File fileOf(const std::string& iUtf8Path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(iUtf8Path.c_str()));
    }

    void checkUrl(const std::string& iUrl)
    {
        if (iUrl.compare(0, 8, "https://") != 0 && iUrl.compare(0, 7, "http://") != 0)
            THROW(std::runtime_error("StartDownload URL must begin with https:// or http://"));
        if (iUrl.compare(0, 7, "http://") == 0)
            LOG_INFO("download over plain http, only its MD5 vouches for it: %s", QVR::maskSecrets(iUrl).c_str());
    }

    // A file download may fill what is free on its volume, not more: a body without end would
    // otherwise fill the disk. Unlimited when the volume cannot be asked.
    cDownloadLimit freeSpaceLimit(const std::string& iFolder)
    {
        const int64_t available = QVR::OS::availableDiskBytes(iFolder);
        if (available < 0)
            return {};
        return {available, "the " + std::to_string(available) + " bytes free at " + iFolder};
    }

    // A stopped or failed download never passes for a finished one. What the network and the server
    // do (a lost connection, a stall, an error answer) is an expected failure; a stop was asked for,
    // and whoever asked tells why.
    void checkOutcome(const cDownloaderInputStreamCurl& iStream, const std::string& iUrl)
    {
        const eDownloadOutcome outcome = iStream.getOutcome();
        if (outcome == eDownloadOutcome_complete)
            return;
        const std::string text =
            "cDownloadManager: download did not finish (" + iStream.describeFailure() + "): " + QVR::maskSecrets(iUrl);
        if (outcome == eDownloadOutcome_aborted)
            throw QVR::xExpectedFailure(text);
        if (outcome == eDownloadOutcome_transferFailed || outcome == eDownloadOutcome_httpError)
            THROW_EXPECTED(QVR::xExpectedFailure(text));
        THROW(std::runtime_error(text));
    }

    // Aborts the stream when the job running the hashing is asked to stop: through the pool job, its
    // JUCE thread, or the stop source a non-JUCE caller made for its thread.
    class cScopedAbortStreamListener : public juce::Thread::Listener, public Model::iJobExitListener
    {
    public:
        cScopedAbortStreamListener(juce::Thread* iThread, iTavrinInputStream* iStream)
            : fThread(iThread), fJob(juce::ThreadPoolJob::getCurrentThreadPoolJob()),
              fStopSource(Model::cJobStopSource::forCurrentThread()), fStream(iStream)
        {
            // A pool job asked to stop does not signal its pool thread, only the job's listeners.
            if (fJob)
            {
                fJob->addListener(this);
                if (fJob->shouldExit())
                    exitSignalSent();
            }
            if (fThread)
            {
                fThread->addListener(this);
                if (fThread->threadShouldExit())
                    exitSignalSent();
            }
            if (fStopSource)
            {
                fStopSource->addListener(this);
                if (fStopSource->isStopRequested())
                    exitSignalSent();
            }
        }

        ~cScopedAbortStreamListener() override
        {
            if (fJob)
                fJob->removeListener(this);
            if (fThread)
                fThread->removeListener(this);
            if (fStopSource)
                fStopSource->removeListener(this);
        }

        cScopedAbortStreamListener(const cScopedAbortStreamListener&) = delete;
        cScopedAbortStreamListener& operator=(const cScopedAbortStreamListener&) = delete;

        void exitSignalSent() override
        {
            if (fStream)
                fStream->abort();
        }

    private:
        juce::Thread* fThread;
        juce::ThreadPoolJob* fJob;
        Model::cJobStopSource* fStopSource;
        iTavrinInputStream* fStream;
    };

}

int64_t hashStreamInto(iTavrinInputStream& iStream, cOverlappedMD5& ioMD5,
                       const std::function<void(int64_t)>& iAfterBlock)
{
    cScopedAbortStreamListener listener(juce::Thread::getCurrentThread(), &iStream);
    int64_t hashed = 0;
    // Each block is filled whole before it is queued: a stream that delivers what it has at each
    // read would otherwise queue many small blocks, each a hand-over to the hashing thread.
    for (int count = 1; count > 0;)
    {
        uint8_t* block = ioMD5.nextBlock();
        int filled = 0;
        while (filled < kHashBlockBytes && (count = iStream.read(block + filled, kHashBlockBytes - filled)) > 0)
            filled += count;
        if (filled > 0)
        {
            ioMD5.submit(static_cast<size_t>(filled));
            hashed += filled;
            if (iAfterBlock)
                iAfterBlock(hashed);
        }
    }
    return hashed;
}

std::string hashStreamMD5(iTavrinInputStream& iStream)
{
    cOverlappedMD5 md5;
    hashStreamInto(iStream, md5);
    const std::string digest = md5.finish();
    if (iStream.hasWriteError())
        THROW(std::runtime_error("write error - disk full?"));
    return digest;
}

cDownloadManager::cDownloadManager(std::string iCABundlePath, tSecondsClock iClock)
    : fClock(iClock ? std::move(iClock) : tSecondsClock(wallClockSeconds)), fCABundlePath(std::move(iCABundlePath))
{
    for (float& sample : fSamples)
        sample = -1.0f;
}

std::pair<std::string, std::string> cDownloadManager::StartDownload(Model::iProgress* iProgress,
                                                                    const std::string& iUrl)
{
    checkUrl(iUrl);
    auto memory = std::make_shared<juce::MemoryOutputStream>(256);
    const cDownloadLimit limit{QVR::kMaxBodyInMemoryBytes,
                               "the " + std::to_string(QVR::kMaxBodyInMemoryBytes) + "-byte limit of a download into memory"};
    std::unique_ptr<cDownloaderInputStreamCurl> stream =
        createMemoryDownloadStream(iProgress, iUrl, memory, this, limit);
    std::string md5;
    try
    {
        md5 = hashStreamMD5(*stream);
    }
    catch (const std::exception& e)
    {
        THROW(std::runtime_error(std::string("download: ") + e.what()));
    }
    catch (...)
    {
        THROW(std::runtime_error("download: unknown exception"));
    }
    checkOutcome(*stream, iUrl);
    const char* data = static_cast<const char*>(memory->getData());
    std::string body(data, strnlen(data, memory->getDataSize()));
    stream.reset();
    return {body, md5};
}

std::string cDownloadManager::StartDownload(Model::iProgress* iProgress, const std::string& iUrl,
                                            const std::string& iFilePath, bool iResume, std::string* oFinalUrl)
{
    checkUrl(iUrl);
    bool rangeRefused = false;
    std::string md5 = downloadIntoFile(iProgress, iUrl, iFilePath, iResume, rangeRefused, oFinalUrl);
    if (rangeRefused)
    {
        // The part on disk cannot be continued (it may even be longer than the file now served).
        LOG_INFO("resume refused, downloading from the start: %s", QVR::maskSecrets(iUrl).c_str());
        md5 = downloadIntoFile(iProgress, iUrl, iFilePath, false, rangeRefused, oFinalUrl);
    }
    return md5;
}

cMD5State cDownloadManager::checkPartOnDisk(Model::iProgress* iProgress, const juce::File& iFile,
                                            const std::string& iFileName, int64_t& oSize)
{
    std::unique_ptr<juce::FileInputStream> input = iFile.createInputStream();
    if (!input)
        THROW(std::runtime_error("cDownloadManager: could not read the part on disk: " + iFileName));
    const int64_t size = input->getTotalLength();
    LOG_INFO("checking the %lld bytes on disk of %s before resuming", static_cast<long long>(size), iFileName.c_str());
    // The bytes read back are no download: they stay out of the statistics.
    cDownloaderInputStream stream(std::move(input), nullptr);
    cOverlappedMD5 md5;
    int64_t reported = 0;
    const auto report = [&](int64_t iChecked, const char* iText) {
        if (iProgress)
            iProgress->setProgress(size > 0 ? static_cast<float>(double(iChecked) / double(size)) : 1.0f,
                                   static_cast<uint64_t>(iChecked), static_cast<uint64_t>(size), std::string(), 0, 1,
                                   iText);
    };
    report(0, kCheckingPart);
    const int64_t checked = hashStreamInto(stream, md5, [&](int64_t iChecked) {
        if (iChecked - reported >= kCheckReportBytes && iChecked < size)
        {
            reported = iChecked;
            report(iChecked, kCheckingPart);
        }
    });
    if (checked != size)
        THROW(std::runtime_error(checked < size && stream.isAborted() ? std::string("the download was stopped")
                                                                        : "could not read the part on disk: " + iFileName));
    cMD5State state = md5.state();
    report(size, kPartChecked);
    oSize = size;
    return state;
}

std::string cDownloadManager::downloadIntoFile(Model::iProgress* iProgress, const std::string& iUrl,
                                               const std::string& iFilePath, bool iResume, bool& oRangeRefused,
                                               std::string* oFinalUrl)
{
    oRangeRefused = false;
    std::shared_ptr<cDownloadFileOutput> output;
    std::string fileName;
    cDownloadLimit limit;
    juce::File file;
    bool resuming = false;
    if (!iFilePath.empty())
    {
        file = fileOf(iFilePath);
        fileName = file.getFullPathName().toStdString();
        if (file.exists())
        {
            resuming = iResume && file.getSize() > 0;
            if (!resuming && !file.deleteFile())
                THROW(std::runtime_error("cDownloadManager: could not delete file: " + fileName));
        }
        if (!file.exists())
        {
            const juce::Result created = file.create();
            if (created.failed())
                THROW(std::runtime_error("cDownloadManager: could not create file: " + fileName + ", " +
                                         created.getErrorMessage().toStdString()));
        }
        output = std::make_shared<cDownloadFileOutput>(fileName, kFileOutputBufferBytes);
        if (output->failedToOpen())
            THROW(std::runtime_error("cDownloadManager: could not create output stream for file: " + fileName));
        limit = freeSpaceLimit(file.getParentDirectory().getFullPathName().toStdString());
    }

    std::unique_ptr<cDownloaderInputStreamCurl> stream;
    std::unique_ptr<cOverlappedMD5> md5;
    int64_t partSize = 0;
    int64_t hashed = 0;
    // Whatever way the try ends, what it computed of the file is kept for the next one: the file is
    // closed first, so that its length shows every byte hashed.
    struct cKeepWhatWasHashed
    {
        cDownloadManager& fManager;
        const std::string& fFileName;
        std::unique_ptr<cDownloaderInputStreamCurl>& fStream;
        std::shared_ptr<cDownloadFileOutput>& fOutput;
        std::unique_ptr<cOverlappedMD5>& fMD5;
        const int64_t& fPartSize;
        const int64_t& fHashed;
        ~cKeepWhatWasHashed()
        {
            fStream.reset();
            fOutput.reset();
            if (!fMD5 || fFileName.empty())
                return;
            try
            {
                fManager.fPartDigests.keep(fFileName, fPartSize + fHashed, fMD5->state());
            }
            catch (const std::exception& e)
            {
                LOG_INFO("what was hashed of %s is not kept: %s", fFileName.c_str(), e.what());
            }
        }
    } keeper{*this, fileName, stream, output, md5, partSize, hashed};

    std::string digest;
    try
    {
        cMD5State partState;
        if (resuming)
        {
            // Read back once per download: a later try finds what this one computed. The request
            // goes out only after it, so that the reading never counts as the server's silence and
            // the first new byte is handed on as soon as it comes.
            partState = fPartDigests.find(fileName, partSize);
            if (partState.isValid())
                LOG_INFO("resuming %s from the digest kept of its %lld bytes", fileName.c_str(),
                         static_cast<long long>(partSize));
            else
                partState = checkPartOnDisk(iProgress, file, fileName, partSize);
        }
        md5 = std::make_unique<cOverlappedMD5>(partState);
        stream = createFileDownloadStream(iProgress, iUrl, output, this, nullptr, limit, partSize);
        hashStreamInto(*stream, *md5, [&](int64_t iHashed) { hashed = iHashed; });
        if (stream->hasWriteError())
            throw std::runtime_error(kWriteErrorText);  // told below, as what the disk said
        digest = md5->state().digest();
    }
    catch (const std::exception& e)
    {
        if ((output && output->getError() != 0) || (stream && stream->hasWriteError()))
            throwWriteFailure(fileName, output ? output->getError() : 0);
        THROW(std::runtime_error(std::string(kTransferErrorText) + "download: " + e.what()));
    }
    catch (...)
    {
        THROW(std::runtime_error(std::string(kTransferErrorText) + "download: unknown exception"));
    }
    if (stream->getOutcome() == eDownloadOutcome_rangeRefused)
    {
        // A range refused for a part as long as the whole file: the server has nothing more, the
        // part is all of it, and its digest tells the caller whether it is the file.
        if (stream->getRangeTotal() == partSize && partSize > 0)
        {
            LOG_INFO("the server has no bytes past the %lld on disk of %s", static_cast<long long>(partSize),
                     fileName.c_str());
            if (oFinalUrl)
                *oFinalUrl = stream->getFinalUrl();
            return digest;
        }
        oRangeRefused = true;
        return {};
    }
    if (stream->getOutcome() == eDownloadOutcome_tooLarge)
        THROW(std::runtime_error(std::string(kTransferErrorText) + "download: No space left for it: " +
                                 stream->describeFailure()));
    checkOutcome(*stream, iUrl);
    if (oFinalUrl)
        *oFinalUrl = stream->getFinalUrl();
    // The buffered tail must reach the disk, whole, before the file counts as downloaded.
    if (output && !output->finish())
        throwWriteFailure(fileName, output->getError());
    return digest;
}

std::string cDownloadManager::GetFileHash(const std::string& iFilePath)
{
    LOG_INFO("hashing: %s", iFilePath.c_str());
    const juce::File file = fileOf(iFilePath);

    std::unique_ptr<juce::FileInputStream> input = file.existsAsFile() ? file.createInputStream() : nullptr;
    if (!input)
        THROW(std::runtime_error("cDownloadManager::GetFileHash: could not create input stream: " + iFilePath));
    cDownloaderInputStream wrapper(std::move(input), this);
    try
    {
        return hashStreamMD5(wrapper);
    }
    catch (const std::exception& e)
    {
        THROW(std::runtime_error(std::string(kTransferErrorText) + "getFileHash: " + e.what()));
    }
    catch (...)
    {
        THROW(std::runtime_error(std::string(kTransferErrorText) + "getFileHash: unknown exception"));
    }
}

void cDownloadManager::resetDownloadStats()
{
    std::lock_guard<std::recursive_mutex> lock(fStatsMutex);
    fTotalBytes = 0;
    fRecentBytesPerSecond = -1;
    for (float& sample : fSamples)
        sample = -1.0f;
}

void cDownloadManager::setRecentBytesPerSecond(int64_t iBytesPerSecond)
{
    std::lock_guard<std::recursive_mutex> lock(fStatsMutex);
    fRecentBytesPerSecond = iBytesPerSecond;
}

int64_t cDownloadManager::getRecentBytesPerSecond()
{
    std::lock_guard<std::recursive_mutex> lock(fStatsMutex);
    return fRecentBytesPerSecond;
}

uint32_t cDownloadManager::getDownloadStats(uint64_t& oTotalBytes, uint32_t& oBytesPerSecond)
{
    std::lock_guard<std::recursive_mutex> lock(fStatsMutex);
    if (fClock() - fLastSampleTime >= 2)
        addDownloadedBytes(0);
    oTotalBytes = static_cast<uint64_t>(fTotalBytes);
    float sum = 0.0f;
    int count = 0;
    for (float sample : fSamples)
    {
        if (sample >= 0.0f)
        {
            sum += sample;
            ++count;
        }
    }
    const float speed = count > 0 ? sum / static_cast<float>(count) : 0.0f;
    oBytesPerSecond = static_cast<uint32_t>(speed + 0.5f);
    return oBytesPerSecond;
}

void cDownloadManager::addDownloadedBytes(int64_t iCount)
{
    std::lock_guard<std::recursive_mutex> lock(fStatsMutex);
    const int64_t now = fClock();
    const int64_t elapsed = now - fLastSampleTime;
    if (iCount != 0)
        fTotalBytes += iCount;
    if (elapsed < 1)
        return;
    fNewestSample = (fNewestSample + 1) % kSpeedSamples;
    if (fLastSampleTime == 0)
        fSamples[fNewestSample] = static_cast<float>(iCount) / 1024.0f;
    else
        fSamples[fNewestSample] = static_cast<float>(fTotalBytes - fTotalAtLastSample) / static_cast<float>(elapsed);
    fLastSampleTime = now;
    fTotalAtLastSample = fTotalBytes;
}

std::shared_ptr<iDownloadManager> createDownloadManager(const std::string& iCABundlePath)
{
    return std::make_shared<cDownloadManager>(iCABundlePath);
}
