/*
 * Lets one process hold a named lock and brings it the command lines of other starts. take enters
 * the lock and then starts a socket server under the same name, which is where forwardCommandLine
 * sends. A received text passes the prefix check in the server's callback and is posted to
 * tDelivery, which hands it to the receiver or queues it. Posted tasks share ownership of
 * tDelivery, so it stays valid even if they run after the cInstanceLock is gone.
 */
#include "InstanceLock.h"

#include "platform/common/LogUtils.h"
#include "platform/os/InterProcessLock.h"
#include "platform/os/LocalMessageSocket.h"
#include "platform/os/SystemError.h"

#include <juce_events/juce_events.h>

#include <mutex>

struct cInstanceLock::tDelivery
{
    // Touched only on the poster's thread.
    tReceiver fReceiver;
    // Texts that came while no receiver was set, oldest first.
    std::deque<std::string> fWaiting;

    void deliver(const std::string& iText)
    {
        if (fReceiver)
            fReceiver(iText);
        else
            fWaiting.push_back(iText);
    }
};

int32_t programPathHash(const std::string& iUtf8Path)
{
    // The length passed is in bytes, not characters. As an example of the hash, "ab" gives 97 * 31
    // + 98 = 3105.
    return juce::String::fromUTF8(iUtf8Path.c_str(), static_cast<int>(iUtf8Path.size())).hashCode();
}

std::string makeInstanceLockName(const std::string& iAppName, const std::string& iProgramPath)
{
    return "juceAppLock_" + iAppName + "_" + std::to_string(programPathHash(iProgramPath));
}

cInstanceLock::cInstanceLock(std::string iLockName, std::string iAppName, tPoster iPoster)
    : fLockName(std::move(iLockName)), fAppName(std::move(iAppName)), fPoster(std::move(iPoster)),
      fLock(std::make_unique<QVR::OS::cInterProcessLock>(fLockName)), fDelivery(std::make_shared<tDelivery>())
{
    if (!fPoster)
        fPoster = [](std::function<void()> iTask) { juce::MessageManager::callAsync(std::move(iTask)); };
}

cInstanceLock::~cInstanceLock()
{
    fServer.reset();  // joins the socket thread before the lock goes
    fLock->exit();
}

bool cInstanceLock::take(int iTimeOutMs)
{
    if (!fLock->enter(iTimeOutMs))
        return false;
    // The slash belongs to the prefix, so a holder named "App" does not accept a text starting
    // with "App2/".
    const std::string prefix = fAppName + "/";
    // The callback captures these copies instead of this, so it never touches the members of
    // cInstanceLock.
    std::shared_ptr<tDelivery> delivery = fDelivery;
    tPoster poster = fPoster;
    fServer = std::make_unique<QVR::OS::cLocalMessageServer>(
        fLockName, [prefix, delivery, poster](const std::string& iText) {
            if (iText.compare(0, prefix.size(), prefix) != 0)
            {
                LOG_INFO("Ignoring a forwarded command line without the prefix \"%s\"", prefix.c_str());
                return;
            }
            // Only posted tasks touch the receiver and the queue, which is why tDelivery needs no
            // mutex.
            poster([delivery, iText] { delivery->deliver(iText); });
        });
    std::string error;
    if (!fServer->start(error))
    {
        // The lock still keeps a second copy from running; only forwarding is lost.
        LOG_ERROR("Forwarded command lines cannot be received: %s", error.c_str());
        fServer.reset();
    }
    return true;
}

std::string cInstanceLock::getLastError() const { return fLock->getLastError(); }

void cInstanceLock::setReceiver(tReceiver iReceiver)
{
    std::shared_ptr<tDelivery> delivery = fDelivery;
    // The change itself is posted, so it takes effect when the poster runs the task, in order with
    // the deliveries if the poster keeps order.
    fPoster([delivery, receiver = std::move(iReceiver)]() mutable {
        delivery->fReceiver = std::move(receiver);
        while (delivery->fReceiver && !delivery->fWaiting.empty())
        {
            std::string text = std::move(delivery->fWaiting.front());
            // Removed before the receiver is called, so the text is not handed over twice if the
            // receiver throws.
            delivery->fWaiting.pop_front();
            delivery->fReceiver(text);
        }
    });
}

bool forwardCommandLine(const std::string& iLockName, const std::string& iAppName, const std::string& iCommandLine,
                        std::string* oError)
{
    std::string why;
    const int result = QVR::OS::sendLocalMessage(iLockName, iAppName + "/" + iCommandLine, why);
    if (result != 0)
    {
        LOG_INFO("Forwarding the command line failed: %s", why.c_str());
        // Written only on failure; after a success the caller's string keeps its old content.
        if (oError != nullptr)
            *oError = why;
    }
    return result == 0;
}
