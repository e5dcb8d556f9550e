#pragma once
// The file events of a few folders as the kernel saw them, for tests that act at a moment of what
// the program does on disk (a kill the moment a file appears or goes).

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace QVR::Test
{
    // The file events of a few folders, in the order the kernel saw them.
    class cFolderEvents
    {
    public:
        cFolderEvents() : fFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}
        ~cFolderEvents()
        {
            if (fFd >= 0)
                ::close(fFd);
        }
        cFolderEvents(const cFolderEvents&) = delete;
        cFolderEvents& operator=(const cFolderEvents&) = delete;

        // iName stands for the folder in the events.
        bool watch(const std::string& iFolder, uint32_t iMask, const std::string& iName)
        {
            const int watch = fFd >= 0 ? ::inotify_add_watch(fFd, iFolder.c_str(), iMask) : -1;
            if (watch >= 0)
                fNames[watch] = iName;
            return watch >= 0;
        }

        // "<folder name>/<file>" of each event, until iStop answers true for one; false when none
        // did within iSeconds.
        template <typename tStop>
        bool readUntil(tStop iStop, int iSeconds)
        {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
            alignas(inotify_event) char buffer[8192];
            while (std::chrono::steady_clock::now() < deadline)
            {
                pollfd ready{fFd, POLLIN, 0};
                if (::poll(&ready, 1, 500) <= 0)
                    continue;
                const ssize_t count = ::read(fFd, buffer, sizeof buffer);
                for (ssize_t at = 0; count > 0 && at < count;)
                {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    at += ssize_t(sizeof(inotify_event) + event->len);
                    const std::string name = fNames[event->wd] + "/" + (event->len > 0 ? event->name : "");
                    fSeen.push_back({name, event->mask});
                    if (iStop(name, event->mask))
                        return true;
                }
            }
            return false;
        }
        // Whether an event of iMask named iName came before the event at iBefore of what was seen.
        bool seenBefore(const std::string& iName, uint32_t iMask, size_t iBefore) const
        {
            for (size_t i = 0; i < iBefore && i < fSeen.size(); ++i)
                if (fSeen[i].first == iName && (fSeen[i].second & iMask) != 0)
                    return true;
            return false;
        }
        size_t seen() const { return fSeen.size(); }
        std::string told() const
        {
            std::string text;
            for (const auto& [name, mask] : fSeen)
                text += name + " " + std::to_string(mask) + "\n";
            return text;
        }

    private:
        int fFd;
        std::map<int, std::string> fNames;
        std::vector<std::pair<std::string, uint32_t>> fSeen;
    };
}
