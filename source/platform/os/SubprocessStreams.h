#pragma once
// The three standard streams of a running child, pumped together: the input is written while both
// outputs are read, so a child that fills one pipe while we wait on another cannot stall either
// side. A read, write or poll that fails ends the exchange with the call named and its errno kept:
// an output cut short by a failing read is never taken for the whole output.

#include <string>

namespace QVR::OS
{
    struct tChildStreams
    {
        // Our ends; each is closed (and set to -1) once it has ended. -1: none.
        int fInput = -1;
        int fOutput = -1;
        int fError = -1;
    };

    // Writes iInput (closing the input once written, or at once when it is empty) while reading both
    // outputs into oOutput and oError, until all three have ended. A reader that went away (EPIPE)
    // ends the input without a failure. Throws std::system_error, its text naming the call and
    // iProgram ("read(2) of the standard output of /bin/x failed"); the descriptors are left open
    // then, for the caller to close.
    void exchangeWithChild(tChildStreams& ioStreams, const std::string& iInput, const std::string& iProgram,
                           std::string& oOutput, std::string& oError);

    // Closes one of our ends and sets it to -1; nothing for -1.
    void closeStream(int& ioDescriptor);
}
