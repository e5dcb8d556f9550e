#include "TavrinInterprocessConnection.h"

#include "platform/common/CountedLogContext.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/PerformanceStats.h"
#include "platform/common/ThreadEndWait.h"
#include "platform/common/TraceScope.h"
#include "platform/os/InterProcessLock.h"
#include "platform/os/LocalSocketFiles.h"

#include <cstdio>
#include <stdexcept>
#include <vector>

std::string cTavrinInterprocessConnection::pipePathFor(const std::string& iName)
{
    std::string error;
    const std::string folder = QVR::OS::localSocketSubfolder("pipes", &error);
    if (folder.empty())
        THROW(std::runtime_error("no private folder for named pipes: " + error));
    return folder + "/" + QVR::OS::cInterProcessLock::escapedFileName(iName);
}

namespace
{
    uint32_t readLittleEndian32(const uint8_t* iBytes)
    {
        return uint32_t(iBytes[0]) | uint32_t(iBytes[1]) << 8 | uint32_t(iBytes[2]) << 16 | uint32_t(iBytes[3]) << 24;
    }

    // A receive timeout of -1: the reader waits without limit until a frame arrives or the pipe closes.
    constexpr int kReadWithoutLimit = -1;
}

cTavrinInterprocessConnection::cTavrinInterprocessConnection(const Model::tStore& iStore, bool iCreate,
                                                             const std::string& iName)
    : juce::Thread("Pipe reader"), fStore(iStore)
{
    const juce::String path = juce::String::fromUTF8(pipePathFor(iName).c_str());
    if (iCreate)
    {
        if (!fPipe.createNewPipe(path, false))
            THROW(std::runtime_error("Failed to create pipe: " + iName));
    }
    else if (!fPipe.openExisting(path))
        THROW(std::runtime_error("Failed to connect to pipe: " + iName));
    fConnected = true;
    connectionMade();
    startThread();
}

cTavrinInterprocessConnection::~cTavrinInterprocessConnection() { disconnect(); }

void cTavrinInterprocessConnection::disconnect()
{
    signalThreadShouldExit();
    // Closing ends a read that waits for the peer; the reader is then waited for, never killed.
    fPipe.close();
    QVR::waitForThreadToEnd(*this, "The pipe reader");
    if (fConnected.exchange(false))
        connectionLost();
}

bool cTavrinInterprocessConnection::isConnected() const { return fConnected.load() && fPipe.isOpen(); }

bool cTavrinInterprocessConnection::sendText(const std::string& iText)
{
    if (iText.size() > kMaxPayloadBytes)
        THROW(std::runtime_error("a text of " + std::to_string(iText.size()) +
                                 " bytes is longer than a pipe message may be (" + std::to_string(kMaxPayloadBytes) +
                                 " bytes)"));
    if (!isConnected())
        return false;
    // JUCE's own sendMessage would wait without limit for a peer that never opens its end; the
    // frame is the same, the wait is bounded.
    std::vector<uint8_t> frame(8 + iText.size());
    const uint32_t header[2] = {kMagic, static_cast<uint32_t>(iText.size())};
    for (int word = 0; word < 2; ++word)
        for (int byte = 0; byte < 4; ++byte)
            frame[size_t(word * 4 + byte)] = static_cast<uint8_t>(header[word] >> (8 * byte));
    std::copy(iText.begin(), iText.end(), frame.begin() + 8);
    const int size = static_cast<int>(frame.size());
    return fPipe.write(frame.data(), size, kSendTimeoutMs) == size;
}

void cTavrinInterprocessConnection::run()
{
    while (!threadShouldExit() && readFrame())
    {
    }
}

bool cTavrinInterprocessConnection::readFrame()
{
    uint8_t header[8];
    if (fPipe.read(header, sizeof header, kReadWithoutLimit) != int(sizeof header))
    {
        // The pipe was closed (by disconnect, or it failed): the connection is over.
        if (!threadShouldExit() && fConnected.exchange(false))
            connectionLost();
        return false;
    }
    const uint32_t magic = readLittleEndian32(header);
    const uint32_t count = readLittleEndian32(header + 4);
    if (magic != kMagic)
    {
        char text[64];
        std::snprintf(text, sizeof text, "a frame without the magic number (0x%08x)", magic);
        dropConnection(text);
        return false;
    }
    if (count > kMaxPayloadBytes)
    {
        dropConnection("a frame announcing " + std::to_string(count) + " bytes, more than the " +
                       std::to_string(kMaxPayloadBytes) + " a message may have");
        return false;
    }
    std::string payload(count, '\0');
    if (count > 0 && fPipe.read(payload.data(), int(count), kReadWithoutLimit) != int(count))
    {
        if (!threadShouldExit() && fConnected.exchange(false))
            connectionLost();
        return false;
    }
    messageReceived(std::move(payload));
    return true;
}

void cTavrinInterprocessConnection::dropConnection(const std::string& iReason)
{
    LOG_ERROR("TavrinInterprocessConnection: %s, connection dropped", iReason.c_str());
    fPipe.close();
    if (fConnected.exchange(false))
        connectionLost();
}

std::optional<std::string> cTavrinInterprocessConnection::takeText()
{
    std::lock_guard<std::mutex> hold(fQueueMutex);
    if (fReceivedTexts.empty())
        return std::nullopt;
    std::string text = std::move(fReceivedTexts.front());
    fReceivedTexts.pop_front();
    return text;
}

size_t cTavrinInterprocessConnection::getQueuedCount()
{
    std::lock_guard<std::mutex> hold(fQueueMutex);
    return fReceivedTexts.size();
}

void cTavrinInterprocessConnection::connectionMade()
{
    cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
    trace.beginText("cTavrinInterprocessConnection::connectionMade");
}

void cTavrinInterprocessConnection::connectionLost()
{
    cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
    trace.beginText("cTavrinInterprocessConnection::connectionLost");
}

void cTavrinInterprocessConnection::messageReceived(std::string iText)
{
    std::lock_guard<std::mutex> hold(fQueueMutex);
    LOG_CONTEXT_COUNTED(fStore, "messageReceived");
    SCOPED_PERFORMANCE(fStore, "messageReceived");
    // The texts may carry what main and helper keep from others: the log gets their length only.
    LOG_INFO("TavrinInterprocessConnection messageReceived: %zu bytes", iText.size());
    fReceivedTexts.push_back(std::move(iText));
}
