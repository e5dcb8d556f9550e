#pragma once
// One named pipe between the main process and its helper: the main process creates it, the helper
// connects to it. Texts travel as UTF-8 payloads in JUCE's inter-process frames (magic 0xf2b49e2c,
// 32-bit byte count, payload; little-endian). The connection's own reader thread only appends what
// arrives to the queue; the procedures take the texts from there.
//
// The pipe's files (two FIFOs, "<path>_in" and "<path>_out") live in the user's private pipe folder
// (mode 0700), never in the shared /tmp where another user could plant or read them.

#include "platform/common/Model.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

class cTavrinInterprocessConnection : public juce::InterprocessConnection
{
public:
    static constexpr uint32_t kMagic = 0xf2b49e2c;
    // How long one send waits for the other side to open its end or make room.
    static constexpr int kSendTimeoutMs = 500;

    // Creates the pipe (iCreate) or connects to an existing one; throws "Failed to create pipe: " /
    // "Failed to connect to pipe: " + name.
    cTavrinInterprocessConnection(const Model::tStore& iStore, bool iCreate, const std::string& iName);
    ~cTavrinInterprocessConnection() override;

    // Sends the text as one frame; false when the whole frame could not be written in time.
    bool sendText(const std::string& iText);
    // The oldest received text, taken off the queue; none when the queue is empty.
    std::optional<std::string> takeText();
    size_t getQueuedCount();

    void connectionMade() override;
    void connectionLost() override;
    void messageReceived(const juce::MemoryBlock& iMessage) override;

    // The absolute path handed to JUCE for a pipe name: the escaped name in the private pipe folder.
    // Throws when the folder cannot be made private.
    static std::string pipePathFor(const std::string& iName);

private:
    Model::tStore fStore;
    std::deque<std::string> fReceivedTexts;
    std::mutex fQueueMutex;
};
