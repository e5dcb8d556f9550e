/*
 * Keeps a watcher pointer and a no-stop flag for each thread; scope objects set and restore them,
 * and the progress calls read them on the thread that does the work.
 */
#include "FileWorkWatch.h"

namespace QVR
{
    namespace
    {
        thread_local iFileWorkWatch* tWatch = nullptr;
        thread_local bool tUnstoppable = false;
    }

    cFileWorkScope::cFileWorkScope(iFileWorkWatch* iWatch) : fEarlier(tWatch) { tWatch = iWatch; }

    // Scopes must end on the thread that made them, innermost first, or a stale watcher comes
    // back.
    cFileWorkScope::~cFileWorkScope() { tWatch = fEarlier; }

    cUnstoppableFileWork::cUnstoppableFileWork() : fEarlier(tUnstoppable) { tUnstoppable = true; }

    cUnstoppableFileWork::~cUnstoppableFileWork() { tUnstoppable = fEarlier; }

    bool isFileWorkWatched() { return tWatch != nullptr; }

    void beginFileWork(const std::string& iWhat, uint64_t iFiles, uint64_t iBytes)
    {
        if (tWatch != nullptr)
            tWatch->beginWork(iWhat, iFiles, iBytes);
    }

    void fileWorkDone(uint64_t iBytes)
    {
        if (tWatch != nullptr)
            tWatch->fileDone(iBytes, !tUnstoppable);
    }
}
