/*
 * Watches whole folder trees through inotify, which by itself watches single folders, and reports
 * additions, removals, size changes and renames to a sink. A background thread reads the events,
 * turns each into a slot of an ordered queue and delivers the slots from the front; the old half
 * of a rename blocks the queue until its new half arrives or its time runs out. Roots, watches and
 * queue are shared with the calling threads under one lock. The sink is called with that lock
 * held, so it must not call addRoot(), removeRoot() or stop() from its callbacks.
 */
#include "DirectoryMonitor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QVR::OS
{
    namespace
    {
        // No IN_CLOSE_WRITE or IN_ATTRIB: only size changes count as modifications.
        constexpr uint32_t kWatchMask =
            IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        // The longest sleep of the thread. stop() normally wakes it at once; if the wake-up
        // descriptor could not be made, it notices the stop after at most this time.
        constexpr int kWaitMilliseconds = 50;
        // The two halves of a rename are queued together, but a read can end between them: an old
        // name waits this long for its new name before it counts as moved out.
        constexpr auto kPairWait = std::chrono::milliseconds(10);
        // The same time as kPairWait, in the form poll() takes; the two have to be changed
        // together.
        constexpr int kPairWaitMilliseconds = 10;
        // A read fails if the next event does not fit, so the buffer must hold at least one event
        // with the longest file name. This size holds many.
        constexpr size_t kReadBufferBytes = 64 * 1024;
        // Reads per wake-up before the changes gathered so far are delivered.
        constexpr int kReadsPerDelivery = 8;

        // Serves absolute and relative paths: "" and "a" give "a", "/" and "a" give "/a", "/m" and
        // "a" give "/m/a". An entry directly below a root thus gets no leading slash.
        std::string joinPath(const std::string& iFolder, const std::string& iName)
        {
            if (iFolder.empty())
                return iName;
            if (iFolder.back() == '/')
                return iFolder + iName;
            return iFolder + "/" + iName;
        }

        // True only strictly below the folder: "a/b/c" is inside "a/b", but "a/b" itself and
        // "a/bc" are not. The size test comes first so that the index of the slash is valid.
        bool isInside(const std::string& iPath, const std::string& iFolder)
        {
            return iPath.size() > iFolder.size() && iPath.compare(0, iFolder.size(), iFolder) == 0 &&
                   iPath[iFolder.size()] == '/';
        }

        // Names a file by device and inode instead of by path, so its known size survives a rename
        // and is shared by its hard links.
        struct tWatchedIdentity
        {
            dev_t fDevice;
            ino_t fInode;
            bool operator==(const tWatchedIdentity& iOther) const
            {
                return fDevice == iOther.fDevice && fInode == iOther.fInode;
            }
        };
        struct cFileIdentityHash
        {
            size_t operator()(const tWatchedIdentity& iIdentity) const
            {
                return std::hash<uint64_t>()(static_cast<uint64_t>(iIdentity.fInode) * 0x9E3779B97F4A7C15ull ^
                                             static_cast<uint64_t>(iIdentity.fDevice));
            }
        };
    }

    class cInotifyDirectoryMonitor final : public iDirectoryMonitor
    {
    public:
        explicit cInotifyDirectoryMonitor(iDirectoryMonitorSink& iSink);
        ~cInotifyDirectoryMonitor() override;

        // Without inotify the object can still be used: addRoot() then returns false and reports
        // the error kept in fInitError.
        bool isAvailable() const override { return fInotify >= 0; }
        bool addRoot(const std::string& iRoot) override;
        void removeRoot(const std::string& iRoot) override;
        void start() override;
        void stop() override;

    private:
        // One place a watched folder is seen from: a root and the folder's path below it.
        struct tUse
        {
            int fRoot;
            std::string fPath;  // "" for the root itself
        };
        // Holds the root's id, not its path, so changes still queued for a root that has been
        // removed can be recognised and dropped.
        struct tChange
        {
            int fRoot;
            std::string fName;
            int32_t fAction;
        };
        // One position of the output; an old name holds back what follows it until its new name comes.
        struct tSlot
        {
            // Stays empty while fOpenMove is set and is filled when the move is closed. The
            // cookie, fFrom and fSince matter only until then.
            std::vector<tChange> fChanges;
            bool fOpenMove = false;
            uint32_t fCookie = 0;
            bool fIsDirectory = false;
            std::vector<tUse> fFrom;  // the entry's own path below each root
            std::chrono::steady_clock::time_point fSince;
        };

        void run();
        // This and the methods below expect fLock to be held by the caller, except hasOpenMove(),
        // which takes it itself.
        void readEvents();
        void handleEvent(const inotify_event& iEvent);
        void entryAppeared(const std::vector<tUse>& iEntries, bool iIsDirectory);
        void closeMove(tSlot& ioSlot, const std::vector<tUse>& iTo);
        void closeMoveAsLone(tSlot& ioSlot);
        void closeExpiredMoves(bool iAll);
        bool hasOpenMove() const;
        void deliverReady();
        void report(eDirectoryMonitorProblem iProblem, const std::string& iFolder, int iErrorCode);
        void recoverFromOverflow();

        bool addTree(int iRoot, const std::string& iPath, const std::string& iRelative);
        void listFolder(const std::string& iPath, const std::string& iRelative,
                        std::vector<std::pair<std::string, std::string>>& ioTodo);
        void forgetFolder(int iRoot, const std::string& iRelative, bool iWithContents);
        void forgetRoot(int iRoot);
        void renameFolder(int iRoot, const std::string& iOld, const std::string& iNew);
        bool sizeChanged(const std::string& iPath);
        void rememberSize(const struct stat& iInfo);
        std::string absolutePath(int iRoot, const std::string& iRelative) const;
        std::vector<tUse> entriesOf(const std::vector<tUse>& iFolders, const std::string& iName) const;

        iDirectoryMonitorSink& fSink;
        int fInotify = -1;
        // Keeps errno from the constructor, because addTree() reports it much later, when errno
        // has long changed.
        int fInitError = 0;
        int fWake = -1;
        mutable std::mutex fLock;
        std::map<int, std::string> fRoots;
        // Ids are not reused, so a change queued for a removed root cannot be credited to one
        // added after it.
        int fNextRoot = 1;
        // By watch descriptor. Inotify returns the same descriptor for the same folder however it
        // is reached, so one watch can have several uses: with the roots /a and /a/b, the folder
        // /a/b is "b" below the first and "" for the second.
        std::unordered_map<int, std::vector<tUse>> fWatches;
        std::unordered_map<tWatchedIdentity, int64_t, cFileIdentityHash> fSizes;
        // A deque, because closeMove() appends a slot while it holds a reference to another;
        // push_back leaves such references valid.
        std::deque<tSlot> fOutput;
        std::vector<char> fBuffer;
        // Keeps a large tree from reporting the watch limit once for each of its folders.
        bool fLimitReported = false;
        std::thread fThread;
        std::atomic<bool> fStopRequested{false};
    };

    cInotifyDirectoryMonitor::cInotifyDirectoryMonitor(iDirectoryMonitorSink& iSink)
        : fSink(iSink), fBuffer(kReadBufferBytes)
    {
        // Non-blocking, because readEvents() reads until nothing is left; a blocking read would
        // sleep there with fLock held.
        fInotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fInotify < 0)
            fInitError = errno;
        fWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }

    cInotifyDirectoryMonitor::~cInotifyDirectoryMonitor()
    {
        // The thread polls both descriptors, so it has to end before they are closed.
        stop();
        if (fWake >= 0)
            ::close(fWake);
        if (fInotify >= 0)
            ::close(fInotify);
    }

    bool cInotifyDirectoryMonitor::addRoot(const std::string& iRoot)
    {
        std::lock_guard<std::mutex> hold(fLock);
        // Roots are compared as text: "/a" and "/a/" count as two. Adding the same text again
        // changes nothing.
        for (const auto& root : fRoots)
            if (root.second == iRoot)
                return true;
        const int id = fNextRoot++;
        fRoots[id] = iRoot;
        fLimitReported = false;
        // The result speaks for the root folder alone. A sub-folder that cannot be watched is
        // reported to the sink but does not make this false.
        return addTree(id, iRoot, std::string());
    }

    void cInotifyDirectoryMonitor::removeRoot(const std::string& iRoot)
    {
        std::lock_guard<std::mutex> hold(fLock);
        for (auto root = fRoots.begin(); root != fRoots.end(); ++root)
        {
            if (root->second != iRoot)
                continue;
            const int id = root->first;
            forgetRoot(id);
            fRoots.erase(root);
            // Slots are emptied but not taken out, so the order of the others stays. fFrom is
            // cleared too, or a move closed later would create changes for the removed root.
            for (tSlot& slot : fOutput)
            {
                auto isGone = [id](const auto& iItem) { return iItem.fRoot == id; };
                slot.fChanges.erase(std::remove_if(slot.fChanges.begin(), slot.fChanges.end(), isGone),
                                    slot.fChanges.end());
                slot.fFrom.erase(std::remove_if(slot.fFrom.begin(), slot.fFrom.end(), isGone), slot.fFrom.end());
            }
            // The iterator went with the erased root, so the loop must not go on.
            return;
        }
    }

    void cInotifyDirectoryMonitor::start()
    {
        if (fThread.joinable())
            return;
        // Reset here so that the monitor can run again after stop(). That also clears the roots,
        // so they have to be added anew.
        fStopRequested = false;
        fThread = std::thread(&cInotifyDirectoryMonitor::run, this);
    }

    void cInotifyDirectoryMonitor::stop()
    {
        if (fThread.joinable())
        {
            // Set before the wake-up, so that the woken thread finds it.
            fStopRequested = true;
            if (fWake >= 0)
            {
                const uint64_t one = 1;
                [[maybe_unused]] ssize_t written = ::write(fWake, &one, sizeof(one));
            }
            // Joined before fLock is taken: the thread needs that lock to finish its round, so
            // joining with it held could wait forever.
            fThread.join();
            // The thread itself does not read this descriptor. Left readable, it would make each
            // poll() after a restart return at once.
            uint64_t drained = 0;
            if (fWake >= 0)
                [[maybe_unused]] ssize_t got = ::read(fWake, &drained, sizeof(drained));
        }
        std::lock_guard<std::mutex> hold(fLock);
        for (const auto& watch : fWatches)
            ::inotify_rm_watch(fInotify, watch.first);
        fWatches.clear();
        fRoots.clear();
        fOutput.clear();
        fSizes.clear();
    }

    void cInotifyDirectoryMonitor::run()
    {
        while (!fStopRequested)
        {
            // Asked before the lock below is taken, because hasOpenMove() locks the same
            // non-recursive mutex.
            const bool waitingForPair = hasOpenMove();
            pollfd waitOn[2] = {{fInotify, POLLIN, 0}, {fWake, POLLIN, 0}};
            // With half a rename in the queue the thread sleeps 10 ms instead of 50, so an entry
            // moved out of the tree is reported promptly. poll() skips a negative descriptor.
            const int ready = ::poll(waitOn, 2, waitingForPair ? kPairWaitMilliseconds : kWaitMilliseconds);
            if (fStopRequested)
                break;
            std::lock_guard<std::mutex> hold(fLock);
            try
            {
                if (ready > 0 && (waitOn[0].revents & POLLIN))
                    readEvents();
                // ready == 0 means the whole wait passed without an event, so no new name is on
                // its way and each open move is closed. Otherwise only those that have waited 10
                // ms are.
                closeExpiredMoves(ready == 0);
                deliverReady();
            }
            catch (...)
            {
                // Whatever was in flight is lost; the owner has to look at the disk again.
                fOutput.clear();
                // The sink may throw again while being told. An exception that left the thread's
                // function would end the program.
                try
                {
                    fSink.onDirectoryMonitorProblem(eDirectoryMonitorProblem_overflow, std::string(), 0);
                }
                catch (...)
                {
                }
            }
        }
    }

    bool cInotifyDirectoryMonitor::hasOpenMove() const
    {
        std::lock_guard<std::mutex> hold(fLock);
        for (const tSlot& slot : fOutput)
            if (slot.fOpenMove)
                return true;
        return false;
    }

    void cInotifyDirectoryMonitor::readEvents()
    {
        // At most 8 reads of 64 KiB, so a steady stream of events cannot hold back delivery
        // without end. The rest stays in the kernel for the next round.
        for (int round = 0; round < kReadsPerDelivery; ++round)
        {
            // Zero or less covers the usual end, an empty queue, as well as an error.
            const ssize_t got = ::read(fInotify, fBuffer.data(), fBuffer.size());
            if (got <= 0)
                return;
            size_t offset = 0;
            while (offset + sizeof(inotify_event) <= static_cast<size_t>(got))
            {
                const auto* event = reinterpret_cast<const inotify_event*>(fBuffer.data() + offset);
                handleEvent(*event);
                // Events vary in length: len counts the name with its zero padding and is 0 for an
                // event without a name. Stepping by the header alone would land inside the name.
                offset += sizeof(inotify_event) + event->len;
            }
        }
    }

    void cInotifyDirectoryMonitor::handleEvent(const inotify_event& iEvent)
    {
        // Comes first because an overflow belongs to no watch and would be dropped by the search
        // below.
        if (iEvent.mask & IN_Q_OVERFLOW)
        {
            recoverFromOverflow();
            return;
        }
        auto watch = fWatches.find(iEvent.wd);
        // Events may still be queued for a watch that has been removed in the meantime.
        if (watch == fWatches.end())
            return;
        if (iEvent.mask & IN_IGNORED)
        {
            // The kernel has already dropped this watch, so only the entry is erased. This also
            // clears the watches of deleted sub-folders.
            fWatches.erase(watch);
            return;
        }
        const std::vector<tUse> folders = watch->second;  // copied: the handlers below change fWatches
        if (iEvent.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))
        {
            // A watched sub-folder that goes is handled through its parent's event; a root has none.
            for (const tUse& folder : folders)
            {
                if (!folder.fPath.empty() || fRoots.count(folder.fRoot) == 0)
                    continue;
                // Changes that are ready go out first, so the owner hears of them before it hears
                // that the root is gone.
                deliverReady();
                const std::string rootPath = fRoots[folder.fRoot];
                forgetRoot(folder.fRoot);
                report(eDirectoryMonitorProblem_rootGone, rootPath, 0);
            }
            return;
        }
        // An event without a name concerns the watched folder itself, not an entry in it.
        if (iEvent.len == 0 || iEvent.name[0] == '\0')
            return;
        const std::string name(iEvent.name);
        const bool isDirectory = (iEvent.mask & IN_ISDIR) != 0;
        const std::vector<tUse> entries = entriesOf(folders, name);

        if (iEvent.mask & IN_CREATE)
            entryAppeared(entries, isDirectory);
        else if (iEvent.mask & IN_DELETE)
        {
            tSlot slot;
            for (const tUse& entry : entries)
                slot.fChanges.push_back({entry.fRoot, entry.fPath, eDirectoryChange_removed});
            fOutput.push_back(std::move(slot));
        }
        else if (iEvent.mask & IN_MODIFY)
        {
            // The uses all lead to the same file, so the first one is enough for the size. There
            // is at least one, because forgetFolder() erases a watch along with its last use.
            if (isDirectory || !sizeChanged(absolutePath(entries.front().fRoot, entries.front().fPath)))
                return;
            tSlot slot;
            for (const tUse& entry : entries)
                slot.fChanges.push_back({entry.fRoot, entry.fPath, eDirectoryChange_modified});
            fOutput.push_back(std::move(slot));
        }
        else if (iEvent.mask & IN_MOVED_FROM)
        {
            // The slot takes its place now, at the time of the old name, and the new name is
            // filled into it later.
            tSlot slot;
            slot.fOpenMove = true;
            slot.fCookie = iEvent.cookie;
            slot.fIsDirectory = isDirectory;
            slot.fFrom = entries;
            slot.fSince = std::chrono::steady_clock::now();
            fOutput.push_back(std::move(slot));
        }
        else if (iEvent.mask & IN_MOVED_TO)
        {
            // Searched from the newest slot back, since the old name was normally queued just
            // before.
            for (auto slot = fOutput.rbegin(); slot != fOutput.rend(); ++slot)
            {
                if (slot->fOpenMove && slot->fCookie == iEvent.cookie)
                {
                    closeMove(*slot, entries);
                    return;
                }
            }
            // No old name is waiting: the entry came from a place that is not watched, or its old
            // half was already closed as a removal. Either way it counts as added.
            entryAppeared(entries, isDirectory);
        }
    }

    void cInotifyDirectoryMonitor::entryAppeared(const std::vector<tUse>& iEntries, bool iIsDirectory)
    {
        if (iEntries.empty())
            return;
        bool isDirectory = iIsDirectory;
        if (!isDirectory)
        {
            // A link to a folder is entered like the folder itself, as the scans do.
            struct stat info = {};
            // stat follows links, unlike the event's directory flag. For a file the size is kept
            // as a starting point, so a later write counts only if it changes that size. If the
            // entry has already gone again, it is still reported as added.
            if (::stat(absolutePath(iEntries.front().fRoot, iEntries.front().fPath).c_str(), &info) == 0)
            {
                if (S_ISDIR(info.st_mode))
                    isDirectory = true;
                else
                    rememberSize(info);
            }
        }
        tSlot slot;
        for (const tUse& entry : iEntries)
        {
            // Armed before the change is delivered: what is made inside from now on is reported,
            // and what was made before is found by the owner's scan of the new folder.
            if (isDirectory)
                addTree(entry.fRoot, absolutePath(entry.fRoot, entry.fPath), entry.fPath);
            slot.fChanges.push_back({entry.fRoot, entry.fPath, eDirectoryChange_added});
        }
        fOutput.push_back(std::move(slot));
    }

    // Fills the waiting slot in its old position. Uses are matched by root: with the roots /m and
    // /m/x, moving /m/x/f to /m/y/f is a rename from "x/f" to "y/f" for the first and a removal of
    // "f" for the second.
    void cInotifyDirectoryMonitor::closeMove(tSlot& ioSlot, const std::vector<tUse>& iTo)
    {
        std::vector<tChange> changes;
        std::vector<tUse> arrivals;
        for (const tUse& from : ioSlot.fFrom)
        {
            auto to = std::find_if(iTo.begin(), iTo.end(), [&](const tUse& iUse) { return iUse.fRoot == from.fRoot; });
            if (to == iTo.end())
            {
                changes.push_back({from.fRoot, from.fPath, eDirectoryChange_removed});
                if (ioSlot.fIsDirectory)
                    forgetFolder(from.fRoot, from.fPath, true);
                continue;
            }
            changes.push_back({from.fRoot, from.fPath, eDirectoryChange_renamedOldName});
            changes.push_back({to->fRoot, to->fPath, eDirectoryChange_renamedNewName});
            // The watches follow the folder itself and remain valid after a rename; only the paths
            // noted for them have to change.
            if (ioSlot.fIsDirectory)
                renameFolder(from.fRoot, from.fPath, to->fPath);
        }
        // Collects the roots that see the new place but not the old one; for them the entry is an
        // addition.
        for (const tUse& to : iTo)
        {
            auto from = std::find_if(ioSlot.fFrom.begin(), ioSlot.fFrom.end(),
                                     [&](const tUse& iUse) { return iUse.fRoot == to.fRoot; });
            if (from == ioSlot.fFrom.end())
                arrivals.push_back(to);
        }
        ioSlot.fOpenMove = false;
        ioSlot.fChanges = std::move(changes);
        // A move from one root into another is a removal there and an addition here.
        if (!arrivals.empty())
            entryAppeared(arrivals, ioSlot.fIsDirectory);  // a new slot; ioSlot stays valid in the deque
    }

    void cInotifyDirectoryMonitor::closeMoveAsLone(tSlot& ioSlot)
    {
        ioSlot.fOpenMove = false;
        for (const tUse& from : ioSlot.fFrom)
        {
            ioSlot.fChanges.push_back({from.fRoot, from.fPath, eDirectoryChange_removed});
            // The folder lives on elsewhere with its watches. Without this, events from there
            // would still be reported under the old path.
            if (ioSlot.fIsDirectory)
                forgetFolder(from.fRoot, from.fPath, true);
        }
    }

    void cInotifyDirectoryMonitor::closeExpiredMoves(bool iAll)
    {
        const auto now = std::chrono::steady_clock::now();
        for (tSlot& slot : fOutput)
            if (slot.fOpenMove && (iAll || now - slot.fSince >= kPairWait))
                closeMoveAsLone(slot);
    }

    void cInotifyDirectoryMonitor::deliverReady()
    {
        std::vector<tDirectoryChange> batch;
        // Stops at the first open move. With an addition, an open move and a modification queued,
        // only the addition goes out now, so the owner does not see the modification ahead of the
        // rename.
        while (!fOutput.empty() && !fOutput.front().fOpenMove)
        {
            for (tChange& change : fOutput.front().fChanges)
            {
                auto root = fRoots.find(change.fRoot);
                if (root != fRoots.end())
                    batch.push_back({root->second, std::move(change.fName), change.fAction});
            }
            fOutput.pop_front();
        }
        // The slots have already left the queue, so if the sink throws, this batch is lost; run()
        // then reports an overflow to make the owner look again.
        if (!batch.empty())
            fSink.onDirectoryChanges(batch);
    }

    void cInotifyDirectoryMonitor::report(eDirectoryMonitorProblem iProblem, const std::string& iFolder,
                                          int iErrorCode)
    {
        fSink.onDirectoryMonitorProblem(iProblem, iFolder, iErrorCode);
    }

    void cInotifyDirectoryMonitor::recoverFromOverflow()
    {
        // The new name of an open move may be among the dropped events, so none is waited for any
        // longer.
        closeExpiredMoves(true);
        deliverReady();
        // Folders made while events were dropped have no watch yet, and moves may have been missed:
        // every tree is armed afresh before the owner is told, so that its rescan misses nothing.
        for (const auto& watch : fWatches)
            ::inotify_rm_watch(fInotify, watch.first);
        // Events still queued under the old descriptors now find no entry and are skipped by
        // handleEvent().
        fWatches.clear();
        fLimitReported = false;
        for (const auto& root : fRoots)
            addTree(root.first, root.second, std::string());
        // The empty folder name stands for all roots, since nobody can tell where events were
        // lost.
        report(eDirectoryMonitorProblem_overflow, std::string(), 0);
    }

    bool cInotifyDirectoryMonitor::addTree(int iRoot, const std::string& iPath, const std::string& iRelative)
    {
        // A list of folders still to visit takes the place of recursion, so a deep tree does not
        // use up the stack.
        std::vector<std::pair<std::string, std::string>> todo{{iPath, iRelative}};
        bool first = true;
        bool armed = true;
        while (!todo.empty())
        {
            const std::pair<std::string, std::string> folder = std::move(todo.back());
            todo.pop_back();
            // iRelative is also given for a new sub-folder, so the first folder is a root only if
            // that path is empty.
            const bool isRoot = first && iRelative.empty();
            const bool isTop = first;
            first = false;
            // The watch is set before the folder is listed. A sub-folder made in between shows up
            // in the listing, as an event or both; the other order could miss it.
            const int watch = fInotify < 0 ? -1 : ::inotify_add_watch(fInotify, folder.first.c_str(), kWatchMask);
            if (watch < 0)
            {
                const int error = fInotify < 0 ? fInitError : errno;
                if (isTop)
                    armed = false;
                if (error == ENOSPC || error == EMFILE || error == ENFILE)
                {
                    // A root is always reported, as nothing of it would be watched; for
                    // sub-folders one report is enough until the flag is reset.
                    if (isRoot || !fLimitReported)
                        report(eDirectoryMonitorProblem_limitReached, folder.first, error);
                    fLimitReported = true;
                }
                else if (isRoot && (error == ENOENT || error == ENOTDIR))
                    report(eDirectoryMonitorProblem_noSuchDirectory, folder.first, error);
                else if (error != ENOENT && error != ENOTDIR)  // a sub-folder that went again is no problem
                    report(eDirectoryMonitorProblem_cantWatch, folder.first, error);
                continue;
            }
            std::vector<tUse>& uses = fWatches[watch];
            // Seen from this root already: walked before, or a link back into the tree.
            if (std::any_of(uses.begin(), uses.end(), [iRoot](const tUse& iUse) { return iUse.fRoot == iRoot; }))
                continue;
            uses.push_back({iRoot, folder.second});
            listFolder(folder.first, folder.second, todo);
        }
        return armed;
    }

    void cInotifyDirectoryMonitor::listFolder(const std::string& iPath, const std::string& iRelative,
                                              std::vector<std::pair<std::string, std::string>>& ioTodo)
    {
        // A folder that cannot be listed keeps its watch, but its existing sub-folders stay
        // unwatched.
        DIR* folder = ::opendir(iPath.c_str());
        if (!folder)
            return;
        while (const dirent* entry = ::readdir(folder))
        {
            const std::string name(entry->d_name);
            if (name == "." || name == "..")
                continue;
            bool isDirectory = entry->d_type == DT_DIR;
            if (!isDirectory)
            {
                // Reached for links and for file systems that give no entry type. The flags are 0,
                // so links are followed, and the sizes noted here are what later writes are
                // compared with.
                struct stat info = {};
                if (::fstatat(::dirfd(folder), entry->d_name, &info, 0) == 0)
                {
                    if (S_ISDIR(info.st_mode))
                        isDirectory = true;
                    else
                        rememberSize(info);
                }
            }
            if (isDirectory)
                ioTodo.emplace_back(joinPath(iPath, name), joinPath(iRelative, name));
        }
        ::closedir(folder);
    }

    // Takes away the uses of one root only; a watch that another root still uses stays. With an
    // empty iRelative and iWithContents set, all uses of the root go.
    void cInotifyDirectoryMonitor::forgetFolder(int iRoot, const std::string& iRelative, bool iWithContents)
    {
        for (auto watch = fWatches.begin(); watch != fWatches.end();)
        {
            std::vector<tUse>& uses = watch->second;
            uses.erase(std::remove_if(uses.begin(), uses.end(),
                                      [&](const tUse& iUse) {
                                          return iUse.fRoot == iRoot &&
                                                 (iUse.fPath == iRelative ||
                                                  (iWithContents && (iRelative.empty() || isInside(iUse.fPath, iRelative))));
                                      }),
                       uses.end());
            if (uses.empty())
            {
                ::inotify_rm_watch(fInotify, watch->first);
                // erase() returns the next entry, which is why the loop header does not advance.
                watch = fWatches.erase(watch);
            }
            else
                ++watch;
        }
    }

    // Drops the watches but leaves the entry in fRoots to the caller.
    void cInotifyDirectoryMonitor::forgetRoot(int iRoot) { forgetFolder(iRoot, std::string(), true); }

    void cInotifyDirectoryMonitor::renameFolder(int iRoot, const std::string& iOld, const std::string& iNew)
    {
        for (auto& watch : fWatches)
        {
            for (tUse& use : watch.second)
            {
                if (use.fRoot != iRoot)
                    continue;
                // Renaming "a" to "b" turns "a" into "b" and "a/c/d" into "b" + "/c/d", while "ab"
                // stays as it is.
                if (use.fPath == iOld)
                    use.fPath = iNew;
                else if (isInside(use.fPath, iOld))
                    use.fPath = iNew + use.fPath.substr(iOld.size());
            }
        }
    }

    bool cInotifyDirectoryMonitor::sizeChanged(const std::string& iPath)
    {
        struct stat info = {};
        // A file that has vanished or cannot be examined counts as unchanged; its removal arrives
        // as an event of its own.
        if (::stat(iPath.c_str(), &info) != 0 || S_ISDIR(info.st_mode))
            return false;
        const tWatchedIdentity identity{info.st_dev, info.st_ino};
        auto known = fSizes.find(identity);
        // With 100 bytes known, a rewrite of 100 bytes is no change, while growth to 150 is one
        // and makes 150 the new measure. A file not seen before counts as changed.
        if (known != fSizes.end() && known->second == static_cast<int64_t>(info.st_size))
            return false;
        fSizes[identity] = static_cast<int64_t>(info.st_size);
        return true;
    }

    void cInotifyDirectoryMonitor::rememberSize(const struct stat& iInfo)
    {
        // Pipes, sockets and devices are left out, as their size tells nothing about their
        // contents.
        if (S_ISREG(iInfo.st_mode))
            fSizes[tWatchedIdentity{iInfo.st_dev, iInfo.st_ino}] = static_cast<int64_t>(iInfo.st_size);
    }

    std::string cInotifyDirectoryMonitor::absolutePath(int iRoot, const std::string& iRelative) const
    {
        auto root = fRoots.find(iRoot);
        // An unknown root gives the relative path back unchanged.
        if (root == fRoots.end())
            return iRelative;
        return iRelative.empty() ? root->second : joinPath(root->second, iRelative);
    }

    // For a folder known as "b" below root 1 and "" for root 2, the name "f" gives "b/f" and "f",
    // in the same order.
    std::vector<cInotifyDirectoryMonitor::tUse> cInotifyDirectoryMonitor::entriesOf(const std::vector<tUse>& iFolders,
                                                                                    const std::string& iName) const
    {
        std::vector<tUse> entries;
        entries.reserve(iFolders.size());
        for (const tUse& folder : iFolders)
            entries.push_back({folder.fRoot, joinPath(folder.fPath, iName)});
        return entries;
    }

    // The monitor keeps a reference to the sink, which therefore has to outlive it. No thread runs
    // before start().
    std::unique_ptr<iDirectoryMonitor> makeDirectoryMonitor(iDirectoryMonitorSink& iSink)
    {
        return std::make_unique<cInotifyDirectoryMonitor>(iSink);
    }
}
