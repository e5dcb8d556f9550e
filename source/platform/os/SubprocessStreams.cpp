/*
 * Pumps a child's three pipes from one thread: a poll loop waits for any of them, then moves as
 * much as the ready ones take or give without blocking. The read and write helpers report through
 * tStep, and exchangeWithChild turns that into a closed descriptor or an exception. A descriptor
 * of -1 marks a finished stream, and the loop runs until all three are finished. SIGPIPE must be
 * blocked or ignored by the caller, since its default action would end this process before a write
 * could return EPIPE.
 */
#include "SubprocessStreams.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace
{
    // What one call on a pipe left: more may come, the pipe has ended, or the call failed.
    struct tStep
    {
        // Both defaults together mean that the call would have blocked, so the stream goes back to
        // poll.
        bool fEnded = false;
        int fError = 0;
    };

    [[noreturn]] void throwRunError(int iError, const std::string& iCall, const std::string& iProgram)
    {
        throw std::system_error(std::error_code(iError, std::system_category()), iCall + " " + iProgram + " failed");
    }

    // The read and write loops below run until EAGAIN; on a blocking descriptor they would hang on
    // one pipe while the child waits on another.
    int setNonBlocking(int iDescriptor)
    {
        const int flags = ::fcntl(iDescriptor, F_GETFL);
        if (flags < 0 || ::fcntl(iDescriptor, F_SETFL, flags | O_NONBLOCK) < 0)
            return errno;
        return 0;
    }

    // Appends what can be read now.
    tStep readAvailable(int iDescriptor, std::string& ioText)
    {
        char buffer[65536];
        for (;;)
        {
            const ssize_t got = ::read(iDescriptor, buffer, sizeof buffer);
            if (got > 0)
            {
                ioText.append(buffer, static_cast<size_t>(got));
                continue;
            }
            // A read of 0 comes only once every write end is closed, including copies held by
            // processes the child started.
            if (got == 0)
                return {true, 0};
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return {};
            return {true, errno};
        }
    }

    // Writes what the pipe takes now.
    tStep writeAvailable(int iDescriptor, const std::string& iText, size_t& ioWritten)
    {
        // ioWritten keeps the position between calls: if a pipe takes 65536 of 100000 bytes, the
        // call returns at EAGAIN and the next one goes on with the remaining 34464.
        while (ioWritten < iText.size())
        {
            const ssize_t count = ::write(iDescriptor, iText.data() + ioWritten, iText.size() - ioWritten);
            if (count > 0)
            {
                ioWritten += static_cast<size_t>(count);
                continue;
            }
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0 && errno == EAGAIN)
                return {};
            // EPIPE: the child ended or closed its input; the rest is not wanted.
            if (count < 0 && errno == EPIPE)
                return {true, 0};
            if (count == 0)
                return {true, 0};
            return {true, errno};
        }
        return {true, 0};
    }
}

namespace QVR::OS
{
    void closeStream(int& ioDescriptor)
    {
        if (ioDescriptor >= 0)
            ::close(ioDescriptor);
        // The reset makes a second close harmless; the old number may by then belong to another
        // open file.
        ioDescriptor = -1;
    }

    void exchangeWithChild(tChildStreams& ioStreams, const std::string& iInput, const std::string& iProgram,
                           std::string& oOutput, std::string& oError)
    {
        size_t written = 0;
        if (iInput.empty())
            closeStream(ioStreams.fInput);
        for (int* ours : {&ioStreams.fInput, &ioStreams.fOutput, &ioStreams.fError})
            if (*ours >= 0)
                if (const int error = setNonBlocking(*ours); error != 0)
                    throwRunError(error, "fcntl(2) on a pipe to", iProgram);
        while (ioStreams.fOutput >= 0 || ioStreams.fError >= 0 || ioStreams.fInput >= 0)
        {
            // poll ignores an entry with a negative descriptor and sets its revents to 0, so
            // finished streams can stay in the array.
            pollfd watched[3] = {{ioStreams.fInput, POLLOUT, 0}, {ioStreams.fOutput, POLLIN, 0},
                                 {ioStreams.fError, POLLIN, 0}};
            if (::poll(watched, 3, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                throwRunError(errno, "poll(2) on the pipes to", iProgram);
            }
            // Any event counts, not only POLLOUT: when the reader has gone poll reports POLLERR,
            // and the write must run to get EPIPE and close the stream, or the loop would spin.
            if (watched[0].revents != 0)
            {
                const tStep step = writeAvailable(ioStreams.fInput, iInput, written);
                if (step.fError != 0)
                    throwRunError(step.fError, "write(2) to the standard input of", iProgram);
                if (step.fEnded)
                    closeStream(ioStreams.fInput);
            }
            const auto readReady = [&](const pollfd& iWatched, int& ioStream, std::string& ioText, const char* iCall) {
                // POLLHUP without POLLIN also has to reach the read, whose 0 closes the stream.
                if (iWatched.revents == 0)
                    return;
                const tStep step = readAvailable(ioStream, ioText);
                if (step.fError != 0)
                    throwRunError(step.fError, iCall, iProgram);
                if (step.fEnded)
                    closeStream(ioStream);
            };
            readReady(watched[1], ioStreams.fOutput, oOutput, "read(2) of the standard output of");
            readReady(watched[2], ioStreams.fError, oError, "read(2) of the standard error of");
        }
    }
}
