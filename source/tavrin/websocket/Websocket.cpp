/*
 * Runs websocket connections on one background thread, so that script calls only queue work or
 * take results under a short lock. A connection resolves, connects and shakes hands in a chain of
 * callbacks that ends in setOpen, which starts the chain of reads and the first write. The
 * handlers of these operations hold a shared pointer, which keeps the connection alive while one
 * is pending. Failures go through handleError, which turns them into events that the script
 * fetches with getEvent.
 */
#include "Websocket.h"

#include "WebsocketEventQueue.h"

#include "platform/common/TraceScope.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <mutex>
#include <thread>

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocketProtocol = boost::beast::websocket;
using tcp = net::ip::tcp;

std::string websocketEventTypeToString(int32_t iType)
{
    switch (iType)
    {
        case eWebsocketEventType_Open: return "Open";
        case eWebsocketEventType_Close: return "Close";
        case eWebsocketEventType_Error: return "Error";
        case eWebsocketEventType_Message: return "Message";
        case eWebsocketEventType_MessageSent: return "MessageSent";
        case eWebsocketEventType_Unknown: return "Unknown";
        default: return "Unknown event type";
    }
}

namespace
{
    // The context and resolver are shared by the loop and every connection, so a connection that
    // scripts still hold after the loop has gone never touches a destroyed context.
    struct tLoopCore
    {
        // shutdown() is protected in the base class, so it takes a derived class to call it from
        // outside.
        class cContext : public net::io_context
        {
        public:
            // Destroys abandoned handlers (and the connections they hold) once the thread has ended.
            void abandonPendingWork() { shutdown(); }
        };
        cContext fContext;
        // Built on fContext, so it must stay declared after it; members are destroyed in reverse
        // order and the resolver goes first.
        tcp::resolver fResolver{fContext};
    };

    // A target goes into the upgrade request's first line as it is: bytes that cannot stand there
    // (controls, space, DEL, bytes from 0x80) are percent-encoded so that no text of the script's
    // can end the line and add header fields.
    std::string requestTarget(const std::string& iTarget)
    {
        static const char kDigits[] = "0123456789ABCDEF";
        std::string out;
        // The bytes must be unsigned: a negative char would fail the range test and give a
        // negative index. For example, the byte 0xC3 becomes "%C3" (digits 12 and 3) and a space
        // "%20". "%" passes unchanged, so a target that is already encoded is not encoded twice.
        for (const unsigned char c : iTarget)
        {
            if (c <= 0x20 || c >= 0x7f)
            {
                out += '%';
                out += kDigits[c >> 4];
                out += kDigits[c & 0xF];
            }
            else
                out += static_cast<char>(c);
        }
        return out;
    }

    bool isLoopbackHost(const std::string& iHost)
    {
        if (iHost == "localhost")
            return true;
        boost::system::error_code error;
        const net::ip::address address = net::ip::make_address(iHost, error);
        return !error && address.is_loopback();
    }

    class cWebsocket : public iWebsocket, public std::enable_shared_from_this<cWebsocket>
    {
    public:
        explicit cWebsocket(std::shared_ptr<tLoopCore> iCore) : fCore(std::move(iCore)), fStream(fCore->fContext)
        {
            TRACE_SCOPE_DEBUG("cWebsocket::cWebsocket");
            // A longer message makes async_read fail, and the connection then ends with an Error
            // and a Close event.
            fStream.read_message_max(QVR::Websocket::kMaxMessageBytes);
        }

        ~cWebsocket() override { TRACE_SCOPE_DEBUG("cWebsocket::~cWebsocket"); }

        // Kept apart from the constructor because shared_from_this works only once a shared_ptr
        // owns the object. fHost and fTarget are set before the post, so the loop thread can read
        // them without the lock. The resolver is shared by the connections and not thread-safe,
        // which is why even the first step is posted to the loop.
        void start(const std::string& iHost, const std::string& iPort, const std::string& iTarget)
        {
            fHost = iHost + ":" + iPort;
            fTarget = requestTarget(iTarget);
            auto self = shared_from_this();
            net::post(fCore->fContext, [self, iHost, iPort] {
                self->fCore->fResolver.async_resolve(
                    iHost, iPort, [self](const boost::system::error_code& iError, tcp::resolver::results_type iResults) {
                        LOG_DEBUG("async_resolve callback");
                        if (self->handleError(iError, "async_resolve"))
                            return;
                        beast::get_lowest_layer(self->fStream).async_connect(
                            iResults, [self](const boost::system::error_code& iConnectError, const tcp::endpoint&) {
                                LOG_DEBUG("async_connect callback");
                                if (self->handleError(iConnectError, "async_connect"))
                                    return;
                                self->fStream.async_handshake(self->fHost, self->fTarget,
                                                              [self](const boost::system::error_code& iHandshakeError) {
                                                                  self->setOpen(iHandshakeError);
                                                              });
                            });
                    });
            });
        }

        void send(const std::string& iMessage) override
        {
            TRACE_SCOPE_DEBUG("cWebsocket::send");
            // Message texts may carry the user's tokens: the log shows their length only.
            LOG_DEBUG("Sending message of length %zu", iMessage.size());
            // A message sent before the handshake is done just waits in the outbox:
            // flushMessageImpl returns while fOpen is false, and setOpen calls it again.
            std::lock_guard<std::mutex> hold(fLock);
            fOutbox.push_back(iMessage);
            flushMessage();
        }

        void close() override
        {
            TRACE_SCOPE_DEBUG("cWebsocket::close");
            // A weak pointer, because a handler posted after the loop has ended never runs. A
            // strong one would then keep the connection, its core and the handler itself alive in
            // a circle.
            std::weak_ptr<cWebsocket> weak = weak_from_this();
            net::post(fCore->fContext, [weak] {
                auto self = weak.lock();
                if (!self)
                    return;
                self->fStream.async_close(websocketProtocol::close_reason(), [self](const boost::system::error_code& iError) {
                    LOG_DEBUG("async_close callback");
                    // A close without error queues nothing here. The Close event comes from
                    // setClosed, reached when another operation, such as the pending read, ends
                    // with an error.
                    self->handleError(iError, "close");
                });
            });
        }

        bool isOpen() override
        {
            TRACE_SCOPE_DEBUG("cWebsocket::isOpen");
            std::lock_guard<std::mutex> hold(fLock);
            return fOpen;
        }

        std::optional<cWebsocketEvent> getEvent() override
        {
            std::lock_guard<std::mutex> hold(fLock);
            return fEvents.pop();
        }

    private:
        void setOpen(const boost::system::error_code& iError)
        {
            TRACE_SCOPE_DEBUG("cWebsocket::setOpen");
            LOG_DEBUG("async_handshake callback");
            if (handleError(iError, "async_handshake"))
                return;
            // Set before the first write, so that messages go out as text frames rather than
            // binary ones.
            fStream.text(true);
            {
                // The Open event is queued before reading starts, so it precedes every Message
                // event. The lock ends with this block because flushMessageImpl takes it again and
                // std::mutex is not recursive.
                std::lock_guard<std::mutex> hold(fLock);
                fOpen = true;
                appendEventLocked({eWebsocketEventType_Open, "connection opened"});
            }
            read();
            flushMessageImpl();
        }

        // Keeps one read pending at a time, as the stream requires: the handler starts the next
        // read only after it has emptied the buffer. The chain ends at the first error or once the
        // connection is no longer open.
        void read()
        {
            TRACE_SCOPE_DEBUG("cWebsocket::read");
            auto self = shared_from_this();
            fStream.async_read(fReadBuffer, [self](const boost::system::error_code& iError, size_t) {
                LOG_DEBUG("async_read handler entered");
                if (self->handleError(iError, "async_read"))
                    return;
                {
                    std::lock_guard<std::mutex> hold(self->fLock);
                    // A failed write may have closed the connection while this read was under way;
                    // no Message event may follow the Close event.
                    if (!self->fOpen)
                        return;
                }
                LOG_DEBUG("cWebsocket: message received of length %zu", self->fReadBuffer.size());
                self->pushEvent({eWebsocketEventType_Message, beast::buffers_to_string(self->fReadBuffer.data())});
                // async_read appends to the buffer, so without this the next message would begin
                // with the text of the last one.
                self->fReadBuffer.consume(self->fReadBuffer.size());
                self->read();
            });
        }

        // Called with fLock held.
        void flushMessage()
        {
            TRACE_SCOPE_DEBUG("cWebsocket::flushMessage");
            std::weak_ptr<cWebsocket> weak = weak_from_this();
            // post never runs the handler inside the call, so flushMessageImpl can take fLock
            // after the caller has released it. If a write is already running nothing is started
            // here, as its handler goes on with the next message.
            net::post(fCore->fContext, [weak] {
                if (auto self = weak.lock())
                    if (!self->fWriting)
                        self->flushMessageImpl();
            });
        }

        // Loop thread only: writes the front of the outbox, one message at a time.
        void flushMessageImpl()
        {
            TRACE_SCOPE_DEBUG("cWebsocket::flushMessageImpl");
            std::lock_guard<std::mutex> hold(fLock);
            if (!fOpen)
                return;
            if (fOutbox.empty())
            {
                LOG_DEBUG("fOutbox is empty");
                fWriting = false;
                return;
            }
            LOG_DEBUG("fOutbox has messages in it");
            // Stays true from one message to the next until the outbox is found empty or a write
            // fails, so that two writes never overlap on the stream.
            fWriting = true;
            LOG_DEBUG("Sending message of length %zu", fOutbox.front().size());
            auto self = shared_from_this();
            // The buffer refers to the text in the outbox without copying it, so the message is
            // popped in the handler and not here. A send meanwhile is no problem, since push_back
            // on a deque leaves existing elements in place.
            fStream.async_write(net::buffer(fOutbox.front()), [self](const boost::system::error_code& iError, size_t) {
                LOG_DEBUG("async_write callback");
                if (self->handleError(iError, "async_write"))
                {
                    self->fWriting = false;
                    return;
                }
                {
                    std::lock_guard<std::mutex> hold(self->fLock);
                    if (!self->fOutbox.empty())
                        self->fOutbox.pop_front();
                }
                // Tells that the message was handed to the network, not that the peer has received
                // it. The lock is free again here because both calls below take it.
                self->pushEvent({eWebsocketEventType_MessageSent, ""});
                self->flushMessageImpl();
            });
        }

        // Takes fLock itself, so callers must not hold it; those that do use appendEventLocked.
        void pushEvent(cWebsocketEvent iEvent)
        {
            // A peer's message may carry secrets; the other payloads are texts of our own.
            if (iEvent.fType == eWebsocketEventType_Message)
                LOG_DEBUG("Pushing websocket event Message with payload of length %zu", iEvent.fPayload.size());
            else
                LOG_DEBUG("Pushing websocket event %s with payload %s", websocketEventTypeToString(iEvent.fType).c_str(),
                          iEvent.fPayload.c_str());
            std::lock_guard<std::mutex> hold(fLock);
            appendEventLocked(std::move(iEvent));
        }

        // A script that stops polling must not let a peer fill memory (the queue bounds itself).
        void appendEventLocked(cWebsocketEvent iEvent) { fEvents.push(std::move(iEvent)); }

        // Returns true when the operation failed and the caller must stop its chain. Call it
        // without fLock, which pushEvent and setClosed take. A real failure queues Error and then,
        // if the connection was open, Close; a failed resolve therefore gives an Error event
        // alone.
        bool handleError(const boost::system::error_code& iError, const char* iContext)
        {
            TRACE_SCOPE_DEBUG("cWebsocket::handleError");
            LOG_DEBUG("handleError context is %s", iContext);
            if (!iError)
                return false;
            // An aborted operation or a completed closing handshake is a normal end, so no Error
            // event is queued.
            if (iError == net::error::operation_aborted || iError == websocketProtocol::error::closed)
            {
                LOG_DEBUG("WebSocket closing down gracefully (%s)",
                          iError == net::error::operation_aborted ? "aborted" : "closed");
                setClosed();
                return true;
            }
            LOG_DEBUG("WebSocket error");
            pushEvent({eWebsocketEventType_Error, "Boost Beast error " + iError.message() + " from context " + iContext});
            setClosed();
            return true;
        }

        void setClosed()
        {
            TRACE_SCOPE_DEBUG("cWebsocket::setClosed");
            std::lock_guard<std::mutex> hold(fLock);
            // The read and the write can both fail for one broken connection; only the first to
            // get here queues a Close event. A connection that never opened gets none.
            if (!fOpen)
                return;
            fOpen = false;
            appendEventLocked({eWebsocketEventType_Close, "connection closed"});
            fOutbox.clear();
        }

        // Must stay declared before fStream, which is built on its context and has to be destroyed
        // before it.
        std::shared_ptr<tLoopCore> fCore;
        websocketProtocol::stream<beast::tcp_stream> fStream;
        beast::flat_buffer fReadBuffer;
        // Guards fOpen, fEvents and fOutbox, which the script side and the loop thread share.
        std::mutex fLock;
        bool fOpen = false;
        bool fWriting = false;  // loop thread only
        cWebsocketEventQueue fEvents{QVR::Websocket::kMaxQueuedEvents, QVR::Websocket::kMaxQueuedMessageBytes};
        std::deque<std::string> fOutbox;
        std::string fHost, fTarget;
    };

    class cWebsocketEventLoop : public iWebsocketEventLoop
    {
    public:
        // The work guard keeps run() from returning while there is no connection, so the thread is
        // ready for the first one.
        cWebsocketEventLoop()
            : fCore(std::make_shared<tLoopCore>()), fWork(net::make_work_guard(fCore->fContext))
        {
            TRACE_SCOPE_DEBUG("cWebsocketEventLoop::cWebsocketEventLoop");
            fThread = std::thread([core = fCore] {
                LOG_DEBUG("Starting WebSocket event loop");
                core->fContext.run();
                LOG_DEBUG("WebSocket event loop has finished ");
            });
        }

        ~cWebsocketEventLoop() override
        {
            TRACE_SCOPE_DEBUG("cWebsocketEventLoop::~cWebsocketEventLoop");
            // The order matters: stop makes run() return without waiting for open connections, and
            // only after the join can the pending handlers be destroyed without the thread using
            // them. These handlers are not called, so they queue no Close event.
            fWork.reset();
            fCore->fContext.stop();
            if (fThread.joinable())
                fThread.join();
            // Pending handlers hold connections, which hold the core, which owns the handlers.
            // Destroying the handlers breaks this circle, which would otherwise never be freed.
            fCore->fContext.abandonPendingWork();
        }

        std::shared_ptr<iWebsocket> createConnection(const std::string& iHost, const std::string& iPort,
                                                     const std::string& iTarget) override
        {
            TRACE_SCOPE_DEBUG("cWebsocketEventLoop::createConnection");
            // This only logs; the connection is made all the same. A failure to connect shows up
            // later as an Error event, not in the returned pointer.
            if (!isLoopbackHost(iHost))
                LOG_INFO("Websocket connection to %s:%s is not encrypted", iHost.c_str(), iPort.c_str());
            auto connection = std::make_shared<cWebsocket>(fCore);
            connection->start(iHost, iPort, iTarget);
            return connection;
        }

    private:
        std::shared_ptr<tLoopCore> fCore;
        net::executor_work_guard<net::io_context::executor_type> fWork;
        std::thread fThread;
    };
}

std::unique_ptr<iWebsocketEventLoop> createWebsocketEventLoop() { return std::make_unique<cWebsocketEventLoop>(); }
