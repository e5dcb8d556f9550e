#pragma once
// Running a program to its end with its standard streams connected to this process (pumped by
// SubprocessStreams.h). The program gets an argument vector, never a shell, and this process's
// working folder and environment; of our descriptors only its three pipes, whose ends no other
// child inherits. The child is waited for by its pid: no signal's disposition changes.

#include <string>
#include <vector>

namespace QVR::OS
{
    struct tSubprocessResult
    {
        int fExitCode = 0;
        std::string fOutput;
        std::string fError;
    };

    // Throws boost::process::process_error when the program cannot be started ("execve failed: "
    // and its path), "wait error" when waiting for it fails; std::system_error naming the call and
    // keeping its errno when a read, write or poll on its pipes fails, after the child was ended
    // and reaped.
    tSubprocessResult runSubprocess(const std::string& iProgram, const std::vector<std::string>& iArguments,
                                    const std::string& iInput);

    // The program's path in the absolute folders of PATH (findProgram; a name with a "/" is taken as
    // it is); "" when none of them holds an executable of that name.
    std::string searchPath(const std::string& iName);
}
