/*
 * Reduces a caught exception to a failure kind and an errno, and throws a new exception that
 * carries both. An exception that knows its kind answers for itself; for others the errno is
 * looked up by type and the kind derived from it. The note form lets the throw happen after the
 * catch block has ended.
 */
#include "KindedFailure.h"

#include "Exceptions.h"

#include <boost/system/system_error.hpp>

#include <system_error>

namespace QVR
{
    namespace
    {
        // An errno value of the system's or the generic category (the filesystem library's own).
        int errnoOf(const std::error_code& iCode)
        {
            // Other categories number their errors in their own way, so their values must not pass
            // for an errno.
            const std::error_category& category = iCode.category();
            return category == std::generic_category() || category == std::system_category() ? iCode.value() : 0;
        }
    }

    int failureErrorOf(const std::exception& iError)
    {
        // A cross-cast: iHasFailureKind does not derive from std::exception, so the object's
        // dynamic type decides.
        if (const auto* kinded = dynamic_cast<const iHasFailureKind*>(&iError))
            return kinded->failureError();
        if (const auto* system = dynamic_cast<const std::system_error*>(&iError))
            return errnoOf(system->code());
        if (const auto* filesystem = dynamic_cast<const xFilesystemError*>(&iError))
            return filesystem->errorCode();
        if (const auto* boostSystem = dynamic_cast<const boost::system::system_error*>(&iError))
        {
            const boost::system::error_code& code = boostSystem->code();
            return code.category() == boost::system::generic_category() ||
                           code.category() == boost::system::system_category()
                       ? code.value()
                       : 0;
        }
        return 0;
    }

    OS::eFailureKind failureKindOf(const std::exception& iError)
    {
        if (const auto* kinded = dynamic_cast<const iHasFailureKind*>(&iError))
            return kinded->failureKind();
        // For example, a std::system_error holding ENOSPC in the generic category yields ENOSPC,
        // which is then mapped to a kind; an unrecognised type goes in as 0.
        return OS::failureKindOfError(failureErrorOf(iError));
    }

    tFailureKindNote noteKindOf(const std::exception& iError) { return {failureKindOf(iError), failureErrorOf(iError)}; }

    void throwOfKind(const tFailureKindNote& iKind, const std::string& iMessage)
    {
        // Without a kind, a noted errno is dropped too.
        if (iKind.fKind == OS::eFailureKind::none)
            throw std::runtime_error(iMessage);
        throw xKindedFailure(iKind.fKind, iKind.fError, iMessage);
    }

    void throwWithKindOf(const std::exception& iCause, const std::string& iMessage)
    {
        throwOfKind(noteKindOf(iCause), iMessage);
    }
}
