// A run's pipes that fail: the failure keeps its errno and names the call (an output cut short is
// never taken for the whole), and a run that fails ends and reaps its program.

#include "LimitedChild.h"
#include "TestSupport.h"

#include "platform/os/Subprocess.h"
#include "platform/os/SubprocessStreams.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

namespace
{
    // The master side of a pseudo-terminal whose other side wrote iText and closed: reading it gives
    // the text, then EIO, as a terminal that went away does. -1 where none can be had.
    int terminalThatWentAway(const std::string& iText)
    {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            return -1;
        const int other = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        if (other < 0)
            return -1;
        if (::write(other, iText.data(), iText.size()) != ssize_t(iText.size()))
            return -1;
        ::close(other);
        return master;
    }
}

TEST(SubprocessStreams, AFailingReadOrWriteIsToldWithItsCallAndErrno)
{
    struct tCase
    {
        const char* fName;
        int QVR::OS::tChildStreams::*fStream;
        int fErrno;
        const char* fText;
    };
    const tCase cases[] = {
        {"a read that fails", &QVR::OS::tChildStreams::fOutput, EIO,
         "read(2) of the standard output of /bin/prog failed"},
        {"a read of the error that fails", &QVR::OS::tChildStreams::fError, EIO,
         "read(2) of the standard error of /bin/prog failed"},
        {"a write that fails", &QVR::OS::tChildStreams::fInput, EBADF,
         "write(2) to the standard input of /bin/prog failed"},
    };
    for (const tCase& testCase : cases)
    {
        SCOPED_TRACE(testCase.fName);
        // A read fails on a terminal that went away; a write on a descriptor open for reading only.
        const int descriptor =
            testCase.fErrno == EIO ? terminalThatWentAway("the first half") : ::open("/dev/null", O_RDONLY);
        if (descriptor < 0)
            GTEST_SKIP() << "no pseudo-terminal can be opened here";
        QVR::OS::tChildStreams streams;
        streams.*testCase.fStream = descriptor;
        std::string output, error;
        try
        {
            QVR::OS::exchangeWithChild(streams, "some input", "/bin/prog", output, error);
            ADD_FAILURE() << "the failure was not told; output " << output;
        }
        catch (const std::system_error& failure)
        {
            EXPECT_EQ(failure.code().value(), testCase.fErrno);
            EXPECT_NE(std::string(failure.what()).find(testCase.fText), std::string::npos) << failure.what();
        }
        QVR::OS::closeStream(streams.fInput);
        QVR::OS::closeStream(streams.fOutput);
        QVR::OS::closeStream(streams.fError);
    }
}

TEST(Subprocess, ARunThatFailsEndsAndReapsItsProgram)
{
    // An output that outgrows the memory this process may take fails the run. The program ignores
    // SIGPIPE and goes on sleeping after its output fails: only being ended stops it.
    const std::string pidFile = QVR::Test::makeTempDir() + "/pid";
    const QVR::Test::tChildEnd end = QVR::Test::runInLimitedChild(uint64_t(256) << 20, [&pidFile]() -> std::string {
        try
        {
            QVR::OS::runSubprocess("/bin/sh", {"-c", "trap '' PIPE; echo $$ > '" + pidFile +
                                                         "'; cat /dev/zero; exec sleep 600"}, "");
            return "the run did not fail";
        }
        catch (const std::bad_alloc&)
        {
        }
        pid_t program = 0;
        std::ifstream(pidFile) >> program;
        if (program <= 0)
            return "the program never started";
        if (::kill(program, 0) == 0)
            return "the program still runs (or was never reaped)";
        return "ended";
    });
    EXPECT_TRUE(end.fInTime) << "the failed run waited for its program";
    EXPECT_EQ(end.fText, "ended");
}
