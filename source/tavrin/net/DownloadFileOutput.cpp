/*
 * Gathers small writes in a fixed buffer and passes them on when the next one would not fit. The
 * first error stays in fError and blocks further writes, so finish can answer for the whole file;
 * call it before destruction, which drops that answer.
 */
#include "DownloadFileOutput.h"

#include <cerrno>
#include <cstring>

cDownloadFileOutput::cDownloadFileOutput(const std::string& iPath, size_t iBufferBytes) : fBuffer(iBufferBytes)
{
    fError = QVR::OS::openForWriting(iPath, true, fFile);
    QVR::OS::tFileStatus status;
    // Appending to a file of 1000 bytes starts at position 1000.
    if (fError == 0 && QVR::OS::getStatus(iPath, status) == 0)
        fPosition = static_cast<juce::int64>(status.fSize);
}

cDownloadFileOutput::~cDownloadFileOutput() { finish(); }

bool cDownloadFileOutput::write(const void* iData, size_t iCount)
{
    if (fError != 0 || !fFile.isOpen())
        return false;
    // With a 100-byte buffer holding 60, a write of 50 flushes the 60 and is buffered; one of 100
    // goes straight to the file after them.
    if (fBuffered + iCount > fBuffer.size())
    {
        if (!flushBuffer())
            return false;
        if (iCount >= fBuffer.size())
        {
            fError = QVR::OS::writeAll(fFile, iData, iCount);
            if (fError != 0)
                return false;
            fPosition += static_cast<juce::int64>(iCount);
            return true;
        }
    }
    std::memcpy(fBuffer.data() + fBuffered, iData, iCount);
    fBuffered += iCount;
    fPosition += static_cast<juce::int64>(iCount);
    return true;
}

void cDownloadFileOutput::flush() { flushBuffer(); }

bool cDownloadFileOutput::flushBuffer()
{
    if (fError != 0 || !fFile.isOpen())
        return false;
    if (fBuffered == 0)
        return true;
    fError = QVR::OS::writeAll(fFile, fBuffer.data(), fBuffered);
    fBuffered = 0;
    return fError == 0;
}

bool cDownloadFileOutput::finish()
{
    if (!fFile.isOpen())
        return fError == 0;
    flushBuffer();
    const int closeError = QVR::OS::closeFile(fFile);
    if (fError == 0)
        fError = closeError;
    return fError == 0;
}
