/*
 * Starts programs through posix_spawn with exact control over the descriptors they get.
 * spawnProgram moves clashing descriptors out of the way, lists the steps the child performs
 * before it runs the program (put in place, open on /dev/null, close the rest), then sets session,
 * group and signal mask. Small owner classes release the spawn objects and the copies on every
 * return. closeAboveStandardOnExec stands apart: it marks the calling process's own descriptors.
 */
#include "Spawn.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

extern char** environ;

namespace QVR::OS
{
    namespace
    {
        // Owns the list of steps for the child. Callers pass each result to note() and check
        // error() once at the end.
        class cSpawnActions
        {
        public:
            cSpawnActions()
            {
                fError = ::posix_spawn_file_actions_init(&fActions);
                // Kept apart from fError, which note() may set later: a list that was initialised
                // must be destroyed even when adding a step failed.
                fReady = fError == 0;
            }
            ~cSpawnActions()
            {
                if (fReady)
                    ::posix_spawn_file_actions_destroy(&fActions);
            }
            cSpawnActions(const cSpawnActions&) = delete;
            cSpawnActions& operator=(const cSpawnActions&) = delete;

            // Keeps the first failure: the start is then not made.
            void note(int iError)
            {
                if (fError == 0)
                    fError = iError;
            }
            int error() const { return fError; }
            posix_spawn_file_actions_t* get() { return &fActions; }

        private:
            posix_spawn_file_actions_t fActions;
            bool fReady = false;
            int fError = 0;
        };

        // Here fError comes from the initialisation alone, so it also tells whether there is
        // something to destroy.
        class cSpawnAttributes
        {
        public:
            cSpawnAttributes() { fError = ::posix_spawnattr_init(&fAttributes); }
            ~cSpawnAttributes()
            {
                if (fError == 0)
                    ::posix_spawnattr_destroy(&fAttributes);
            }
            cSpawnAttributes(const cSpawnAttributes&) = delete;
            cSpawnAttributes& operator=(const cSpawnAttributes&) = delete;

            int error() const { return fError; }
            posix_spawnattr_t* get() { return &fAttributes; }

        private:
            posix_spawnattr_t fAttributes;
            int fError = 0;
        };

        // Copies of our descriptors made for the start, closed once it is over.
        class cCopies
        {
        public:
            ~cCopies()
            {
                for (int copy : fCopies)
                    ::close(copy);
            }
            void add(int iCopy) { fCopies.push_back(iCopy); }

        private:
            std::vector<int> fCopies;
        };
    }

    cArgumentVector::cArgumentVector(const std::string& iProgram, const std::vector<std::string>& iArguments)
    {
        fTexts.reserve(iArguments.size() + 1);
        fTexts.push_back(iProgram);
        fTexts.insert(fTexts.end(), iArguments.begin(), iArguments.end());
        // Pointers are taken only once fTexts is complete, because a vector that grows moves its
        // strings and short texts move with them. For "/bin/ls" with "-l" this gives two pointers
        // and the closing null that exec expects.
        for (std::string& text : fTexts)
            fPointers.push_back(text.data());
        fPointers.push_back(nullptr);
    }

    // Returns 0 or an error number. The copies must live until posix_spawn has returned, since the
    // child duplicates from them.
    int spawnProgram(const std::string& iProgram, const std::vector<std::string>& iArguments,
                     const tSpawnSetup& iSetup, pid_t& oChild)
    {
        oChild = 0;
        cArgumentVector argv(iProgram, iArguments);

        std::vector<int> targets;
        for (const auto& handed : iSetup.fHandedOn)
            targets.push_back(handed.second);
        targets.insert(targets.end(), iSetup.fNowhere.begin(), iSetup.fNowhere.end());
        // The highest number the child keeps, at least 2 so that the standard descriptors are
        // never closed as leftovers. Targets 3 and 6 give 6.
        const int highest = std::max(2, targets.empty() ? 2 : *std::max_element(targets.begin(), targets.end()));

        // A descriptor of ours on one of the numbers the child's are put on would be overwritten
        // before it is handed on, and one dup'ed onto its own number keeps close-on-exec: those are
        // handed on through a copy above every target.
        cCopies copies;
        std::vector<std::pair<int, int>> handedOn = iSetup.fHandedOn;
        for (auto& handed : handedOn)
            if (handed.first <= highest)
            {
                // Picks the lowest free number above all targets. Close-on-exec keeps the copy out
                // of programs that other threads start meanwhile.
                const int copy = ::fcntl(handed.first, F_DUPFD_CLOEXEC, highest + 1);
                if (copy < 0)
                    return errno;
                copies.add(copy);
                handed.first = copy;
            }

        cSpawnActions actions;
        if (actions.error() != 0)
            return actions.error();
        // The steps run in the order they are added. These must precede the closing below, which
        // would otherwise close the sources; dup2 also clears close-on-exec on the target.
        for (const auto& [ours, theirs] : handedOn)
            actions.note(::posix_spawn_file_actions_adddup2(actions.get(), ours, theirs));
        for (int number : iSetup.fNowhere)
            actions.note(::posix_spawn_file_actions_addopen(actions.get(), number, "/dev/null", O_RDWR, 0));
        // Closes the gaps between targets: with 3 and 6 these are 4 and 5, and the closefrom step
        // starts at 7. Of 0 to 2, those that are not targets are inherited.
        for (int number = 3; number < highest; ++number)
            if (std::find(targets.begin(), targets.end(), number) == targets.end())
                actions.note(::posix_spawn_file_actions_addclose(actions.get(), number));
        actions.note(::posix_spawn_file_actions_addclosefrom_np(actions.get(), highest + 1));
        if (actions.error() != 0)
            return actions.error();

        cSpawnAttributes attributes;
        if (attributes.error() != 0)
            return attributes.error();
        short flags = 0;
        if (iSetup.fNewSession)
            flags |= POSIX_SPAWN_SETSID;
        if (iSetup.fNewProcessGroup)
        {
            // Group 0 means a new group whose id is the child's own process id.
            flags |= POSIX_SPAWN_SETPGROUP;
            ::posix_spawnattr_setpgroup(attributes.get(), 0);
        }
        if (iSetup.fSignalMask != nullptr)
        {
            flags |= POSIX_SPAWN_SETSIGMASK;
            ::posix_spawnattr_setsigmask(attributes.get(), iSetup.fSignalMask);
        }
        // The group and the mask set above take effect only through these flags.
        if (int error = ::posix_spawnattr_setflags(attributes.get(), flags); error != 0)
            return error;
        // iProgram is used as a path, without a search along PATH, and the child gets our
        // environment. The error is the return value, not errno.
        return ::posix_spawn(&oChild, iProgram.c_str(), actions.get(), attributes.get(), argv.get(), environ);
    }

    // Marks descriptors instead of closing them, so they stay usable until this process runs
    // another program.
    void closeAboveStandardOnExec()
    {
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
            return;
        // A kernel without the flag: one by one, up to the descriptor limit.
        rlimit limit{};
        int last = 65536;
        // The limit is one past the highest number allowed, so 1024 checks 3 to 1023. It is capped
        // at 1048576 to bound the loop; 65536 serves when there is no usable limit.
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            last = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
        for (int descriptor = 3; descriptor < last; ++descriptor)
        {
            // Fails for a number that is not open, which is then skipped.
            const int flags = ::fcntl(descriptor, F_GETFD);
            if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
                ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
        }
    }
}
