#pragma once
// The single-instance lock of one program file and the forwarding of command lines to its holder.
//
// The lock is named "juceAppLock_<app name>_<hash of the program path>", so copies of the program in
// other folders, and helper processes (whose app name differs), take locks of their own. The holder
// listens on a private socket named after the lock; a start that is refused sends
// "<app name>/<command line>" there and ends. Texts from another user, or without the
// "<app name>/" prefix, are dropped.

#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace QVR::OS
{
    class cInterProcessLock;
    class cLocalMessageServer;
}

// JUCE's String::hashCode of the UTF-8 text: h = h * 31 + code point, from 0, wrapping at 32 bits.
int32_t programPathHash(const std::string& iUtf8Path);
// "juceAppLock_" + app name + "_" + the signed decimal hash of the program path.
std::string makeInstanceLockName(const std::string& iAppName, const std::string& iProgramPath);

class cInstanceLock
{
public:
    typedef std::function<void(const std::string& iText)> tReceiver;
    // Runs a task on the thread the receiver belongs to; the default posts to JUCE's message thread.
    typedef std::function<void(std::function<void()> iTask)> tPoster;

    cInstanceLock(std::string iLockName, std::string iAppName, tPoster iPoster = {});
    // Releases the lock and stops listening.
    ~cInstanceLock();
    cInstanceLock(const cInstanceLock&) = delete;
    cInstanceLock& operator=(const cInstanceLock&) = delete;

    // Enters the lock (0 = one try, > 0 = wait that long) and, once held, listens for forwarded
    // command lines. False when another start holds it, or when the lock cannot be had at all
    // (then getLastError tells why).
    bool take(int iTimeOutMs);
    // Why the last take failed other than by a lock another start holds (the lock folder or file
    // cannot be made or used), else empty.
    std::string getLastError() const;

    // Every forwarded text (prefix included) goes to the receiver, on the poster's thread; texts that
    // arrived before it was set are handed over first. An empty receiver queues them again.
    void setReceiver(tReceiver iReceiver);

    const std::string& getName() const { return fLockName; }

private:
    struct tDelivery;

    std::string fLockName;
    std::string fAppName;
    tPoster fPoster;
    std::unique_ptr<QVR::OS::cInterProcessLock> fLock;
    std::shared_ptr<tDelivery> fDelivery;
    std::unique_ptr<QVR::OS::cLocalMessageServer> fServer;
};

// Sends "<app name>/<command line>" to the holder of the lock; false (with the reason) when nobody
// received it.
bool forwardCommandLine(const std::string& iLockName, const std::string& iAppName, const std::string& iCommandLine,
                        std::string* oError = nullptr);
