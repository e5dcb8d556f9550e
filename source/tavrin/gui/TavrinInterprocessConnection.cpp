/*
 * Carries texts between two processes over a JUCE named pipe whose path is derived from a name, so
 * both sides reach the same pipe by using the same name. The constructor opens the pipe or throws.
 * Outgoing texts are framed and written directly by the calling thread, while incoming ones pass
 * from messageReceived through a mutex-guarded queue to whoever calls takeText, oldest first.
 */
#include "TavrinInterprocessConnection.h"

#include "platform/common/CountedLogContext.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/PerformanceStats.h"
#include "platform/common/TraceScope.h"
#include "platform/os/InterProcessLock.h"

#include <stdexcept>
#include <vector>

std::string cTavrinInterprocessConnection::pipePathFor(const std::string& iName)
{
    std::string error;
    const std::string folder = QVR::OS::cInterProcessLock::getPrivateSubfolder("pipes", &error);
    if (folder.empty())
        THROW(std::runtime_error("no private folder for named pipes: " + error));
    return folder + "/" + QVR::OS::cInterProcessLock::escapedFileName(iName);
}

// The false argument makes JUCE run the callbacks on the connection's own thread instead of the
// message thread, which is why the queue needs a mutex.
cTavrinInterprocessConnection::cTavrinInterprocessConnection(const Model::tStore& iStore, bool iCreate,
                                                             const std::string& iName)
    : juce::InterprocessConnection(false, kMagic), fStore(iStore)
{
    const juce::String path = juce::String::fromUTF8(pipePathFor(iName).c_str());
    if (iCreate)
    {
        // The timeout of -1 means that reads wait without limit, and false accepts a pipe that
        // already exists.
        if (!createPipe(path, -1, false))
            THROW(std::runtime_error("Failed to create pipe: " + iName));
    }
    else if (!connectToPipe(path, -1))
        THROW(std::runtime_error("Failed to connect to pipe: " + iName));
}

// The reader thread has to stop here, while the queue, the mutex and the overridden callbacks
// still exist; the base destructor would be too late.
cTavrinInterprocessConnection::~cTavrinInterprocessConnection() { disconnect(); }

bool cTavrinInterprocessConnection::sendText(const std::string& iText)
{
    juce::NamedPipe* pipe = getPipe();
    // The frame length must fit the int that write takes: with the 8 header bytes the longest text
    // is 2147483639 bytes.
    if (pipe == nullptr || iText.size() > size_t(INT32_MAX) - 8)
        return false;
    // JUCE's own sendMessage would wait without limit for a peer that never opens its end; the
    // frame is the same, the wait is bounded.
    std::vector<uint8_t> frame(8 + iText.size());
    // Shifting fixes the byte order whatever the host's is: a length of 300 (0x12C) is sent as 2C
    // 01 00 00.
    const uint32_t header[2] = {kMagic, static_cast<uint32_t>(iText.size())};
    for (int word = 0; word < 2; ++word)
        for (int byte = 0; byte < 4; ++byte)
            frame[size_t(word * 4 + byte)] = static_cast<uint8_t>(header[word] >> (8 * byte));
    std::copy(iText.begin(), iText.end(), frame.begin() + 8);
    const int size = static_cast<int>(frame.size());
    return pipe->write(frame.data(), size, kSendTimeoutMs) == size;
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
    // The count can be out of date once the lock is released, so a caller of takeText must still
    // handle an empty result.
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

void cTavrinInterprocessConnection::messageReceived(const juce::MemoryBlock& iMessage)
{
    std::lock_guard<std::mutex> hold(fQueueMutex);
    LOG_CONTEXT_COUNTED(fStore, "messageReceived");
    SCOPED_PERFORMANCE(fStore, "messageReceived");
    // The explicit size keeps zero bytes inside a text.
    std::string text(static_cast<const char*>(iMessage.getData()), iMessage.getSize());
    // The texts may carry what main and helper keep from others: the log gets their length only.
    LOG_INFO("TavrinInterprocessConnection messageReceived: %zu bytes", text.size());
    fReceivedTexts.push_back(std::move(text));
}
