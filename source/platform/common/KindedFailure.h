#pragma once
// Failures that carry their kind (a refused name, a full disk, a failing drive ...) and the errno
// behind them through every layer that adds its words to the message, up to the scripts, which
// decide on the kind and never on the words.

#include "ExpectedFailure.h"
#include "platform/os/FailureKind.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace QVR
{
    // Mixed into an exception type that knows its kind.
    class iHasFailureKind
    {
    public:
        virtual ~iHasFailureKind() = default;
        virtual OS::eFailureKind failureKind() const = 0;
        // The errno value behind it, 0 when none.
        virtual int failureError() const = 0;
    };

    class xKindedFailure : public std::runtime_error, public iHasFailureKind
    {
    public:
        xKindedFailure(OS::eFailureKind iKind, int iError, const std::string& iMessage)
            : std::runtime_error(iMessage), fKind(iKind), fError(iError)
        {
        }
        OS::eFailureKind failureKind() const override { return fKind; }
        int failureError() const override { return fError; }

    private:
        OS::eFailureKind fKind;
        int fError;
    };

    // One that belongs to normal operation (a folder the user may not write): one WARNING line.
    class xKindedExpectedFailure : public xExpectedFailure, public iHasFailureKind
    {
    public:
        xKindedExpectedFailure(OS::eFailureKind iKind, int iError, const std::string& iMessage)
            : xExpectedFailure(iMessage), fKind(iKind), fError(iError)
        {
        }
        OS::eFailureKind failureKind() const override { return fKind; }
        int failureError() const override { return fError; }

    private:
        OS::eFailureKind fKind;
        int fError;
    };

    // The kind of a caught exception: its own, else what the errno of a filesystem or system
    // error tells; none for anything else.
    OS::eFailureKind failureKindOf(const std::exception& iError);
    // The errno value behind a caught exception, 0 when it names none.
    int failureErrorOf(const std::exception& iError);

    // The kind of a caught exception and its errno, kept for a throw after the catch.
    struct tFailureKindNote
    {
        OS::eFailureKind fKind = OS::eFailureKind::none;
        int fError = 0;
    };
    tFailureKindNote noteKindOf(const std::exception& iError);

    // Throws iMessage (a caught exception's text with the thrower's words) as an exception of the
    // noted kind: an xKindedFailure, or a plain std::runtime_error when it has none.
    [[noreturn]] void throwOfKind(const tFailureKindNote& iKind, const std::string& iMessage);
    [[noreturn]] void throwWithKindOf(const std::exception& iCause, const std::string& iMessage);
}
