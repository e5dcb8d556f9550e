#pragma once
// Generic credentials (a target name, a user name and a secret) in the desktop's secret store.
// Results use the codes the callers know: 0 success, kCredentialNotFound, kCredentialStoreUnavailable,
// anything else is the store's own error code.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QVR::OS
{
    constexpr int kCredentialNotFound = 1168;
    constexpr int kCredentialStoreUnavailable = 126;

    struct tCredential
    {
        std::optional<std::string> fUserName;
        std::optional<std::string> fSecret;  // the blob's bytes
        // What the store has to tell of this read, naming its file but never the record: a record
        // it made private, or why it refused one. Empty for the most part.
        std::string fNotice{};
    };

    class iCredentialStore
    {
    public:
        virtual ~iCredentialStore() = default;
        virtual int read(const std::string& iTarget, tCredential& oCredential) = 0;
        // Replaces whatever is stored under the target; a failure leaves it as it was.
        virtual int write(const std::string& iTarget, const std::string& iUserName, const std::string& iSecret) = 0;
        virtual int remove(const std::string& iTarget) = 0;
    };

    // The Secret Service (D-Bus) through libsecret.
    std::unique_ptr<iCredentialStore> makeSecretServiceCredentialStore();

    // One file per target, mode 0600 in a 0700 folder: unencrypted, used only where allowed. A file
    // of another user is not read (EACCES); one open to others is made private on reading.
    std::unique_ptr<iCredentialStore> makeFileCredentialStore(const std::string& iFolder);

    // In memory, for tests.
    class cFakeCredentialStore : public iCredentialStore
    {
    public:
        int read(const std::string& iTarget, tCredential& oCredential) override;
        int write(const std::string& iTarget, const std::string& iUserName, const std::string& iSecret) override;
        int remove(const std::string& iTarget) override;
        // Stores a record as another program might have left it.
        void put(const std::string& iTarget, const tCredential& iCredential);
        int fFailWith = 0;  // a non-zero code makes every call fail with it

    private:
        struct tEntry
        {
            std::string fTarget;
            tCredential fCredential;
        };
        std::unique_ptr<std::vector<tEntry>> fEntries = std::make_unique<std::vector<tEntry>>();
    };

    // The store the program uses: the Secret Service; where none answers and the file fallback is
    // allowed (setCredentialFileFallbackAllowed or QVR_CREDENTIAL_FILE_FALLBACK=1), the file store in
    // the user's configuration folder. Tests may install their own (null restores the default).
    iCredentialStore& credentialStore();
    void setCredentialStore(iCredentialStore* iStore);
    void setCredentialFileFallbackAllowed(bool iAllowed);
    std::string credentialFileFolder();
}
