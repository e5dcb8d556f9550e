#pragma once
// Change notification for whole folder trees. A monitor follows any number of root folders and
// everything below them and hands the changes, batch by batch, to its sink on its own thread.
// Paths are UTF-8; names are relative to their root and "/" separated.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QVR::OS
{
    enum eDirectoryChange : int32_t
    {
        eDirectoryChange_added = 1,
        eDirectoryChange_removed = 2,
        eDirectoryChange_modified = 3,  // the size changed
        eDirectoryChange_renamedOldName = 4,
        eDirectoryChange_renamedNewName = 5,  // always right after its old name, in the same batch
    };

    struct tDirectoryChange
    {
        std::string fRoot;  // the root exactly as it was given to addRoot
        std::string fName;
        int32_t fAction = 0;
    };

    enum eDirectoryMonitorProblem
    {
        eDirectoryMonitorProblem_noSuchDirectory,  // a root does not exist (or is no folder)
        eDirectoryMonitorProblem_cantWatch,        // a folder could not be watched
        eDirectoryMonitorProblem_limitReached,     // the system's limit of watches or monitors is reached
        eDirectoryMonitorProblem_overflow,         // the system dropped changes
        eDirectoryMonitorProblem_rootGone,         // a root was deleted or moved away
    };

    class iDirectoryMonitorSink
    {
    public:
        virtual ~iDirectoryMonitorSink() = default;
        // Called on the monitor thread; nothing is delivered for a root once removeRoot returned.
        virtual void onDirectoryChanges(const std::vector<tDirectoryChange>& iChanges) = 0;
        // Called on the monitor thread, or inside addRoot on the caller's thread. After
        // limitReached, overflow and rootGone, changes below the folder may have been missed.
        virtual void onDirectoryMonitorProblem(eDirectoryMonitorProblem iProblem, const std::string& iFolder,
                                               int iErrorCode) = 0;
    };

    // A folder that appears (made or moved in) is reported once, as added; what it holds at that
    // moment is for the owner to scan. Overwriting a file with content of the same size reports
    // nothing. A rename inside one root is an old name followed by a new name; a move out of a root
    // is a removal and a move into it an addition.
    class iDirectoryMonitor
    {
    public:
        virtual ~iDirectoryMonitor() = default;
        // False when the system gave no monitor at all (then every root fails with limitReached).
        virtual bool isAvailable() const = 0;
        // Arms the root and every folder below it; false (and a problem reported) when the root
        // cannot be watched. A root added twice is watched once. Changes are delivered once started.
        virtual bool addRoot(const std::string& iRoot) = 0;
        virtual void removeRoot(const std::string& iRoot) = 0;
        virtual void start() = 0;
        // Ends and joins the monitor thread and closes every root.
        virtual void stop() = 0;
    };

    std::unique_ptr<iDirectoryMonitor> makeDirectoryMonitor(iDirectoryMonitorSink& iSink);

    typedef std::function<std::unique_ptr<iDirectoryMonitor>(iDirectoryMonitorSink&)> tDirectoryMonitorFactory;
}
