#pragma once
// Websocket connections (plain TCP) that scripts open, send text on and poll for events. One
// event-loop thread per process runs all network work; the script side never blocks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

enum eWebsocketEventType : int32_t
{
    eWebsocketEventType_Open = 0,
    eWebsocketEventType_Close = 1,
    eWebsocketEventType_Error = 2,
    eWebsocketEventType_Message = 3,
    eWebsocketEventType_MessageSent = 4,
    eWebsocketEventType_Unknown = 5,
};

struct cWebsocketEvent
{
    int32_t fType;
    std::string fPayload;
};

std::string websocketEventTypeToString(int32_t iType);

class iWebsocket
{
public:
    virtual void send(const std::string& iMessage) = 0;
    virtual void close() = 0;
    virtual bool isOpen() = 0;
    // The oldest queued event, or nothing.
    virtual std::optional<cWebsocketEvent> getEvent() = 0;
    virtual ~iWebsocket() = default;
};

class iWebsocketEventLoop
{
public:
    virtual ~iWebsocketEventLoop() = default;
    // Returns at once; resolving, connecting and the handshake run on the loop.
    virtual std::shared_ptr<iWebsocket> createConnection(const std::string& iHost, const std::string& iPort,
                                                         const std::string& iTarget) = 0;
};

std::unique_ptr<iWebsocketEventLoop> createWebsocketEventLoop();

namespace QVR::Websocket
{
    // Bounds that keep a peer from exhausting memory.
    constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;
    constexpr size_t kMaxQueuedEvents = 65536;
    // Payload bytes of the Message events waiting for the script.
    constexpr size_t kMaxQueuedMessageBytes = 64 * 1024 * 1024;
}
