// tavrin-elevated-launcher: goes in front of a program that pkexec runs elevated. pkexec becomes the
// program it was asked to run once the request is granted, and otherwise ends with a code of its own,
// which a program could end with as well; so pkexec runs this launcher, which tells on standard
// error that the program starts (ElevatedLaunchReport.h) and then becomes it.
// Arguments: the token of its lines, the program's absolute path, the program's arguments.

#include "platform/os/ElevatedLaunchReport.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace
{
    void writeAll(const std::string& iText)
    {
        size_t written = 0;
        while (written < iText.size())
        {
            const ssize_t count = ::write(STDERR_FILENO, iText.data() + written, iText.size() - written);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return;
            written += static_cast<size_t>(count);
        }
    }
}

int main(int argc, char** argv)
{
    if (argc < 3 || argv[2][0] != '/')
    {
        writeAll("tavrin-elevated-launcher: expects a token, a program's absolute path and its arguments\n");
        return 127;
    }
    writeAll(QVR::OS::ElevatedLaunch::startingLine(argv[1]));
    ::execv(argv[2], argv + 2);
    const int error = errno;
    writeAll(QVR::OS::ElevatedLaunch::cannotStartLine(argv[1], error));
    return 127;
}
