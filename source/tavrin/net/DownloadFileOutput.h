#pragma once
// The file a download writes into: appends after the file's current end through a buffer, and
// remembers the first failed or short write, including that of the final flush, so that a full
// disk is never taken for a finished file.

#include "platform/os/FileSystem.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

class cDownloadFileOutput : public juce::OutputStream
{
public:
    // Opens the file for appending; failedToOpen tells whether that worked.
    cDownloadFileOutput(const std::string& iPath, size_t iBufferBytes);
    // Writes what is buffered (a failure there can no longer be reported).
    ~cDownloadFileOutput() override;
    cDownloadFileOutput(const cDownloadFileOutput&) = delete;
    cDownloadFileOutput& operator=(const cDownloadFileOutput&) = delete;

    bool failedToOpen() const { return !fFile.isOpen() && fError != 0; }

    // False once any write failed; later writes are refused.
    bool write(const void* iData, size_t iCount) override;
    void flush() override;
    juce::int64 getPosition() override { return fPosition; }
    bool setPosition(juce::int64) override { return false; }

    // Writes what is buffered and closes the file: true when every byte reached it.
    bool finish();
    // 0 or the errno value of the first failure.
    int getError() const { return fError; }

private:
    bool flushBuffer();

    QVR::OS::cFileHandle fFile;
    std::vector<char> fBuffer;
    size_t fBuffered = 0;
    juce::int64 fPosition = 0;
    int fError = 0;
};
