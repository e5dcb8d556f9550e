#include "UserAuthentication.h"

#include "platform/common/Exceptions.h"
#include "platform/os/CredentialStore.h"

namespace
{
    void requireCredentialStore(bool iUseCredentialStore)
    {
        if (!iUseCredentialStore)
            THROW(std::runtime_error("Credentials in the registry are not supported"));
    }
}

cUserAuthentication::cUserAuthentication(std::string iProduct, bool iUseCredentialStore, std::string iAccountName)
    : fProduct(std::move(iProduct)), fUseCredentialStore(iUseCredentialStore), fAccountName(std::move(iAccountName))
{
}

std::shared_ptr<cAuthInformation> cUserAuthentication::loadCredentials()
{
    requireCredentialStore(fUseCredentialStore);
    QVR::OS::tCredential record;
    const int code = QVR::OS::credentialStore().read(fProduct, record);
    // A record made private or refused is told whatever the trace switches: the user must learn why
    // a sign-in was not kept, or that it lay open to others.
    if (!record.fNotice.empty())
        logPrintf(eLogLevel_Info, "WARNING: %s", record.fNotice.c_str());
    if (code == QVR::OS::kCredentialNotFound || code == QVR::OS::kCredentialStoreUnavailable)
    {
        LOG_INFO("loading credentials not available");
        return {};
    }
    // A record the store refused to read (another user's file) is expected: its WARNING above told
    // why, and the user signs in anew.
    if (code != 0 && !record.fNotice.empty())
        return {};
    if (code != 0)
        THROW(xQZWinErrorException("Loading credentials", code));
    if (!record.fUserName || !record.fSecret)
        return {};
    // The blob is the token and a terminating zero byte.
    std::string token = *record.fSecret;
    const size_t zero = token.find('\0');
    if (zero != std::string::npos)
        token.resize(zero);
    return std::make_shared<cAuthInformation>(*record.fUserName, std::move(token));
}

bool cUserAuthentication::saveCredentials(const std::shared_ptr<cAuthInformation>& iCredentials)
{
    requireCredentialStore(fUseCredentialStore);
    if (iCredentials)
    {
        const std::string blob = iCredentials->fToken + std::string(1, '\0');
        const int code = QVR::OS::credentialStore().write(fProduct, iCredentials->fUserId, blob);
        // A desktop without a keyring is a setting, not a fault: the caller keeps the sign-in in
        // memory. One line, written whatever the trace switches, says so.
        if (code == QVR::OS::kCredentialStoreUnavailable)
        {
            logPrintf(eLogLevel_Info, "%s",
                      "WARNING: no credential store answers (no Secret Service runs, and "
                      "QVR_CREDENTIAL_FILE_FALLBACK=1 does not allow the file): the sign-in is kept for this run only");
            return false;
        }
        if (code != 0)
            THROW(xQZWinErrorException("Saving credentials", code));
        return true;
    }
    const int code = QVR::OS::credentialStore().remove(fProduct);
    // Without a store nothing can be stored, so there is nothing to delete.
    if (code == QVR::OS::kCredentialNotFound || code == QVR::OS::kCredentialStoreUnavailable)
    {
        LOG_INFO("deleting credentials not available");
        return true;
    }
    if (code != 0)
        THROW(xQZWinErrorException("Deleting credentials", code));
    return true;
}
