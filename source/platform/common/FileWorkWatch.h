#pragma once
// Long file work (unpacks, copies and moves of folder trees, removals) tells the thread that does it
// how far it has come, file by file, and may be stopped between two files. The work asks the
// calling thread's watcher, set for a stretch of code by a cFileWorkScope; without one nothing is
// told and nothing stops.

#include <cstdint>
#include <string>

namespace QVR
{
    class iFileWorkWatch
    {
    public:
        virtual ~iFileWorkWatch() = default;
        // A piece of work begins: iWhat ("unpack", "copy", "remove") of iFiles files, iBytes bytes in all.
        virtual void beginWork(const std::string& iWhat, uint64_t iFiles, uint64_t iBytes) = 0;
        // One more file (iBytes long) is done. With iMayStop it may throw to stop the work.
        virtual void fileDone(uint64_t iBytes, bool iMayStop) = 0;
    };

    // Sets the calling thread's watcher for its life (nullptr: none), then puts the earlier one back.
    class cFileWorkScope
    {
    public:
        explicit cFileWorkScope(iFileWorkWatch* iWatch);
        ~cFileWorkScope();
        cFileWorkScope(const cFileWorkScope&) = delete;
        cFileWorkScope& operator=(const cFileWorkScope&) = delete;

    private:
        iFileWorkWatch* fEarlier;
    };

    // Work past the point where a stop would leave less than a whole result (an install whose new
    // folder has its name) is told on but not stopped while one of these lives on the thread.
    class cUnstoppableFileWork
    {
    public:
        cUnstoppableFileWork();
        ~cUnstoppableFileWork();
        cUnstoppableFileWork(const cUnstoppableFileWork&) = delete;
        cUnstoppableFileWork& operator=(const cUnstoppableFileWork&) = delete;

    private:
        bool fEarlier;
    };

    // Whether the calling thread has a watcher: work that must count its files first does so only then.
    bool isFileWorkWatched();
    void beginFileWork(const std::string& iWhat, uint64_t iFiles, uint64_t iBytes);
    void fileWorkDone(uint64_t iBytes);
}
