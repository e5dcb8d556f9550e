#pragma once
// One named pipe between the main process and its helper: the main process creates it, the helper
// connects to it. Texts travel as UTF-8 payloads in JUCE's inter-process frames (magic 0xf2b49e2c,
// 32-bit byte count, payload; little-endian). The connection's own reader thread only appends what
// arrives to the queue; the procedures take the texts from there.
//
// The pipe's files (two FIFOs, "<path>_in" and "<path>_out") live in the user's private pipe folder
// (mode 0700), never in the shared /tmp where another user could plant or read them.

#include "platform/common/Model.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

// The frames are JUCE's, but read by a reader of our own that bounds a frame's size: a byte count
// read from the pipe must never make this process allocate what the peer likes, nor swallow the
// frames behind it. A frame without the magic number or announcing more than kMaxPayloadBytes ends
// the connection (the stream can no longer be trusted to be in step); the send procedure's retry
// path then makes a new one.
class cTavrinInterprocessConnection : private juce::Thread
{
public:
    static constexpr uint32_t kMagic = 0xf2b49e2c;
    // How long one send waits for the other side to open its end or make room.
    static constexpr int kSendTimeoutMs = 500;
    // The largest text one frame carries; the texts between main and helper are short.
    static constexpr uint32_t kMaxPayloadBytes = 16u << 20;

    // Creates the pipe (iCreate) or connects to an existing one; throws "Failed to create pipe: " /
    // "Failed to connect to pipe: " + name.
    cTavrinInterprocessConnection(const Model::tStore& iStore, bool iCreate, const std::string& iName);
    ~cTavrinInterprocessConnection() override;

    // Sends the text as one frame; false when the whole frame could not be written in time or the
    // connection is gone. A text longer than kMaxPayloadBytes throws.
    bool sendText(const std::string& iText);
    // The oldest received text, taken off the queue; none when the queue is empty.
    std::optional<std::string> takeText();
    size_t getQueuedCount();

    // Closes the pipe and stops the reader; the connection stays lost.
    void disconnect();
    // False once disconnected or dropped for a bad frame.
    bool isConnected() const;

    void connectionMade();
    void connectionLost();
    void messageReceived(std::string iText);

    // The absolute path handed to JUCE for a pipe name: the escaped name in the private pipe folder.
    // Throws when the folder cannot be made private.
    static std::string pipePathFor(const std::string& iName);

private:
    void run() override;
    // Reads one frame and queues its text; false when the connection has ended.
    bool readFrame();
    void dropConnection(const std::string& iReason);

    Model::tStore fStore;
    std::deque<std::string> fReceivedTexts;
    std::mutex fQueueMutex;
    juce::NamedPipe fPipe;
    std::atomic<bool> fConnected{false};
};
