/*
 * Keeps one credential per target name behind a common interface with three working forms: the
 * desktop's Secret Service, one private file per target, and a list in memory. credentialStore()
 * hands out the store a caller has installed or else a default one, which tries the Secret Service
 * first and repeats the same call on the files when the service is unavailable and the fallback is
 * allowed. That choice rests on the result codes, so each store turns its own failures into the
 * shared codes before it returns.
 */
#include "CredentialStore.h"

#include "FileSystem.h"
#include "KnownFolders.h"
#include "PrivateFolder.h"

#include <libsecret/secret.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace QVR::OS
{
    namespace
    {
        // The schema is built once, on the first call, and lives as long as the program, so
        // callers may keep the pointer and must not free it.
        const SecretSchema* credentialSchema()
        {
            // Zeroed first: the attribute list ends at the first unnamed entry, and the reserved
            // fields stay empty.
            static const SecretSchema sSchema = [] {
                SecretSchema schema{};
                schema.name = "com.qvraudio.Credential";
                schema.flags = SECRET_SCHEMA_NONE;
                schema.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
                schema.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
                return schema;
            }();
            return &sSchema;
        }

        // A missing bus or a bus without a secret service means the store is not there at all.
        int codeOf(GError* iError)
        {
            // Takes over the error and frees it, so the code is copied out first and the caller
            // must not touch iError afterwards.
            int code = iError->code;
            // Error numbers have a meaning only within their domain, so the D-Bus codes are
            // compared after the domain matches. A foreign 0 would read as success and a foreign
            // 1168 as a missing credential; both become -1.
            if (iError->domain == G_DBUS_ERROR &&
                (code == G_DBUS_ERROR_SERVICE_UNKNOWN || code == G_DBUS_ERROR_NO_SERVER ||
                 code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
                 code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || code == G_DBUS_ERROR_NAME_HAS_NO_OWNER))
                code = kCredentialStoreUnavailable;
            else if (code == 0 || code == kCredentialNotFound)
                code = -1;  // keep the store's own failure apart from the two codes callers act on
            g_error_free(iError);
            return code;
        }

        // Holds no connection between calls: each method connects, works and gives its reference
        // back, so a service that starts later is found by the next call.
        class cSecretServiceCredentialStore : public iCredentialStore
        {
        public:
            int read(const std::string& iTarget, tCredential& oCredential) override
            {
                SecretService* service = nullptr;
                if (int code = connect(service))
                    return code;
                GList* items = nullptr;
                // The search goes by target alone, since the caller does not know the user name
                // yet.
                const int code = search(service, iTarget, items);
                if (code == 0)
                {
                    // An empty list is no error for the search: it returns 0 with no items, and
                    // only this test turns that into kCredentialNotFound.
                    if (!items)
                    {
                        g_object_unref(service);
                        return kCredentialNotFound;
                    }
                    // Only the first match is used. write() removes records of other user names
                    // under a target, so normally there is just one.
                    SecretItem* item = SECRET_ITEM(items->data);
                    // Cleared only once a record is found; a failed or empty search leaves the
                    // caller's credential untouched.
                    oCredential = {};
                    if (GHashTable* attributes = secret_item_get_attributes(item))
                    {
                        // The string belongs to the table, so it is copied before the table is
                        // released. A record without the attribute leaves fUserName without a
                        // value.
                        if (auto* user = static_cast<const char*>(g_hash_table_lookup(attributes, "username")))
                            oCredential.fUserName = std::string(user);
                        g_hash_table_unref(attributes);
                    }
                    // An item whose secret was not loaded, for example because it stayed locked,
                    // gives null here; fSecret then has no value, which differs from an empty
                    // secret.
                    if (SecretValue* value = secret_item_get_secret(item))
                    {
                        gsize length = 0;
                        const gchar* bytes = secret_value_get(value, &length);
                        // Built from pointer and length, so a secret with zero bytes inside is not
                        // cut at the first one.
                        oCredential.fSecret = std::string(bytes, length);
                        secret_value_unref(value);
                    }
                    // Releases the items as well as the list, so item must not be used after this.
                    g_list_free_full(items, g_object_unref);
                }
                g_object_unref(service);
                return code;
            }

            int write(const std::string& iTarget, const std::string& iUserName, const std::string& iSecret) override
            {
                SecretService* service = nullptr;
                if (int code = connect(service))
                    return code;
                GError* error = nullptr;
                // The size is passed explicitly: with -1 libsecret would measure the text up to
                // its first zero byte.
                SecretValue* value = secret_value_new(iSecret.data(), static_cast<gssize>(iSecret.size()), "text/plain");
                GHashTable* attributes = secret_attributes_build(credentialSchema(), "target", iTarget.c_str(),
                                                                 "username", iUserName.c_str(), nullptr);
                const std::string label = "Credentials for " + iTarget;
                // An item with the same target and user name is updated in place; a new user name
                // makes a second item, which is why the clean-up below is needed.
                const gboolean stored = secret_service_store_sync(service, credentialSchema(), attributes,
                                                                  SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                                  nullptr, &error);
                g_hash_table_unref(attributes);
                secret_value_unref(value);
                if (!stored)
                {
                    g_object_unref(service);
                    return error ? codeOf(error) : -1;
                }
                // One credential per target: records stored under another user name go once the new one is in.
                GList* items = nullptr;
                // This finds the record just stored too. It is told from the older ones by its
                // user name, so with "ann" stored over "bob" the loop keeps "ann" and deletes
                // "bob".
                int code = search(service, iTarget, items);
                for (GList* entry = items; entry; entry = entry->next)
                {
                    SecretItem* item = SECRET_ITEM(entry->data);
                    GHashTable* itemAttributes = secret_item_get_attributes(item);
                    auto* user = itemAttributes
                                     ? static_cast<const char*>(g_hash_table_lookup(itemAttributes, "username"))
                                     : nullptr;
                    // A record without a user name cannot be the new one, so it goes as well.
                    if (!user || iUserName != user)
                    {
                        // Fresh for each item, because GLib expects an error pointer to be null
                        // when a call starts.
                        GError* deleteError = nullptr;
                        if (!secret_item_delete_sync(item, nullptr, &deleteError) && deleteError)
                            code = codeOf(deleteError);
                    }
                    if (itemAttributes)
                        g_hash_table_unref(itemAttributes);
                }
                g_list_free_full(items, g_object_unref);
                g_object_unref(service);
                return code;
            }

            int remove(const std::string& iTarget) override
            {
                SecretService* service = nullptr;
                if (int code = connect(service))
                    return code;
                GError* error = nullptr;
                // The user name is left out of the query, so the records of the target go whatever
                // name they were stored under.
                GHashTable* attributes =
                    secret_attributes_build(credentialSchema(), "target", iTarget.c_str(), nullptr);
                const gboolean removed =
                    secret_service_clear_sync(service, credentialSchema(), attributes, nullptr, &error);
                g_hash_table_unref(attributes);
                g_object_unref(service);
                // The error is looked at before the result: false without an error means that
                // nothing matched, while false with one is a real failure.
                if (error)
                    return codeOf(error);
                return removed ? 0 : kCredentialNotFound;
            }

        private:
            // On success the caller owns a reference and has to release it. Whatever the reason
            // for a failure, the result is kCredentialStoreUnavailable, the one code on which the
            // default store turns to the files.
            static int connect(SecretService*& oService)
            {
                GError* error = nullptr;
                oService = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
                if (!oService)
                {
                    if (error)
                        g_error_free(error);
                    return kCredentialStoreUnavailable;
                }
                return 0;
            }

            static int search(SecretService* iService, const std::string& iTarget, GList*& oItems)
            {
                GError* error = nullptr;
                GHashTable* attributes =
                    secret_attributes_build(credentialSchema(), "target", iTarget.c_str(), nullptr);
                // Without SECRET_SEARCH_ALL libsecret returns just one match, and write() would
                // miss the other records. Unlocking and loading happen in the same call, so read()
                // can take the secret straight from the item. The caller frees the list.
                oItems = secret_service_search_sync(
                    iService, credentialSchema(), attributes,
                    static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                    nullptr, &error);
                g_hash_table_unref(attributes);
                return error ? codeOf(error) : 0;
            }
        };

        // Target names become file names made of hex digits, so no name can reach outside the folder.
        std::string fileNameFor(const std::string& iTarget)
        {
            // Two digits per byte, high half first: "A/" is 41 and 2f, giving "412f.credential".
            // The loop variable is unsigned because a negative char would index before the table.
            // Different targets give different names.
            static const char kDigits[] = "0123456789abcdef";
            std::string name;
            for (unsigned char c : iTarget)
            {
                name += kDigits[c >> 4];
                name += kDigits[c & 15];
            }
            return name + ".credential";
        }

        // Lengths first, so user names and secrets may hold any byte.
        class cFileCredentialStore : public iCredentialStore
        {
        public:
            // Only remembers the folder; it is created by the first write().
            explicit cFileCredentialStore(std::string iFolder) : fFolder(std::move(iFolder)) {}

            int read(const std::string& iTarget, tCredential& oCredential) override
            {
                // Cleared before anything can fail, so that a notice set by checkOwnership() is
                // the only thing a refused read leaves behind.
                oCredential = {};
                const std::string path = fFolder + "/" + fileNameFor(iTarget);
                cFileHandle file;
                if (const int code = openWithoutFollowing(path, false, file))
                    return code == ENOENT ? kCredentialNotFound : code;
                // Checked before the first byte is read, and on the open handle, so the file that
                // was checked is the file that is read.
                if (const int code = checkOwnership(path, file, oCredential.fNotice))
                    return code;
                std::string bytes;
                if (const int code = readToEnd(file, bytes))
                    return code;
                std::istringstream in(bytes);
                // The order must match the one in write(): user name, then secret. For
                // "3\nann\n2\npw\n" the first round reads 3 and "ann", the second 2 and "pw".
                for (auto* field : {&oCredential.fUserName, &oCredential.fSecret})
                {
                    long long length = -1;
                    in >> length;
                    // Takes the newline after the number; left in place, it would become the first
                    // byte of the value.
                    in.get();
                    if (!in)
                        return EIO;
                    // A negative length stands for a field without a value and has no value line
                    // after it, so the next length follows at once. write() itself stores both
                    // fields, even when empty, with length 0.
                    if (length < 0)
                        continue;
                    std::string value(static_cast<size_t>(length), '\0');
                    in.read(value.data(), length);
                    // Takes the newline that closes the value. A record cut short fails at the
                    // read or here and gives EIO instead of a shortened secret.
                    in.get();
                    if (!in)
                        return EIO;
                    *field = std::move(value);
                }
                return 0;
            }

            int write(const std::string& iTarget, const std::string& iUserName, const std::string& iSecret) override
            {
                if (int code = prepareFolder())
                    return code;
                const std::string path = fFolder + "/" + fileNameFor(iTarget);
                // In the same folder as the record, so that the final rename stays within one file
                // system.
                const std::string temporary = path + ".new";
                ::unlink(temporary.c_str());  // left by an interrupted write; never followed if a link
                cFileHandle file;
                if (int code = createExclusive(temporary, 0600, file))
                    return code;
                std::ostringstream record;
                // User "ann" with secret "pw" becomes "3\nann\n2\npw\n". Since the lengths rule,
                // newlines within a value do no harm.
                record << iUserName.size() << '\n' << iUserName << '\n' << iSecret.size() << '\n' << iSecret << '\n';
                const std::string bytes = record.str();
                // Set on the open handle before the secret is written. From here on each step runs
                // only if those before it succeeded, and code keeps the first failure.
                int code = setPermissions(file, 0600);
                if (!code)
                    code = writeAll(file, bytes.data(), bytes.size());
                // Synced before the rename, so that the record's name does not come to stand for
                // contents that have not reached the disk.
                if (!code)
                    code = syncFile(file);
                // The file is closed even after a failure, but an error from closing counts only
                // if nothing went wrong earlier.
                if (const int closeCode = closeFile(file); !code)
                    code = closeCode;
                // Until this step the old record is untouched, so a failure above leaves the
                // previous credential readable.
                if (!code)
                    code = renameReplacing(temporary, path);
                // Covers a failed rename too: no copy of the secret stays behind under the
                // temporary name.
                if (code)
                    ::unlink(temporary.c_str());
                return code;
            }

            int remove(const std::string& iTarget) override
            {
                const std::string path = fFolder + "/" + fileNameFor(iTarget);
                // Unlinking needs no look at the contents, so a damaged record can be removed as
                // well. A missing file is told apart from other failures, which return their
                // errno.
                if (::unlink(path.c_str()) == 0)
                    return 0;
                return errno == ENOENT ? kCredentialNotFound : errno;
            }

        private:
            // A record of another user (a copied home, a run as root) is not read: it is not this
            // user's sign-in, and who owns it can change it. One that others may read (a restored
            // backup) is made private, and the notice tells so; the record itself is never told.
            int checkOwnership(const std::string& iPath, const cFileHandle& iFile, std::string& oNotice)
            {
                // The file is examined through its handle, the folder with lstat, which does not
                // follow a link: a link in the folder's place fails the S_ISDIR test below.
                struct stat file{}, folder{};
                if (::fstat(iFile.get(), &file) != 0)
                    return errno;
                if (::lstat(fFolder.c_str(), &folder) != 0)
                    return errno;
                const unsigned user = ::geteuid();
                if (!S_ISREG(file.st_mode) || file.st_uid != user)
                {
                    const std::string what = S_ISREG(file.st_mode)
                                                 ? " belongs to another user (" + std::to_string(file.st_uid) + ")"
                                                 : " is not a file";
                    oNotice = "the credential file " + iPath + what + ", so it is not read";
                    return EACCES;
                }
                if (!S_ISDIR(folder.st_mode) || folder.st_uid != user)
                {
                    oNotice = "the folder of the credential file " + iPath +
                              " is not a folder of this user, so the file is not read";
                    return EACCES;
                }
                // 077 covers the rights of group and others: 0640 & 077 is 040, so that file is
                // open to others, while 0600 gives 0.
                const bool fileOpen = (file.st_mode & 077) != 0, folderOpen = (folder.st_mode & 077) != 0;
                if (!fileOpen && !folderOpen)
                    return 0;
                // The notice is written only after both changes have succeeded, so it does not
                // claim a repair that failed.
                if (fileOpen && ::fchmod(iFile.get(), 0600) != 0)
                    return errno;
                if (folderOpen && ::chmod(fFolder.c_str(), 0700) != 0)
                    return errno;
                char modes[64];
                // The modes come from the stat calls made before the repair, so the notice shows
                // what was found. 07777 drops the file type bits and keeps each number at four
                // digits, so the text fits the buffer.
                std::snprintf(modes, sizeof modes, " (mode %04o in a folder of mode %04o)",
                              static_cast<unsigned>(file.st_mode & 07777),
                              static_cast<unsigned>(folder.st_mode & 07777));
                oNotice = "the credential file " + iPath + " was open to other users" + modes +
                          ": it is now 0600 and its folder 0700";
                return 0;
            }

            // Called by write() alone; reading and removing create no folder. A refusal comes back
            // as EACCES, and its text is dropped.
            int prepareFolder()
            {
                if (int code = createFolders(fFolder))
                    return code;
                std::string refused;
                return preparePrivateFolder(fFolder, "credential folder", refused) ? 0 : EACCES;
            }
            std::string fFolder;
        };

        // Not owned: whoever installs a store keeps it alive until it is replaced and no call is
        // using it.
        std::atomic<iCredentialStore*> gCustomStore{nullptr};
        std::atomic<bool> gFileFallbackAllowed{false};

        bool fileFallbackAllowed()
        {
            // Looked up afresh on each call, and only the exact value "1" counts. Either the
            // variable or the program's own setting is enough.
            const char* value = std::getenv("QVR_CREDENTIAL_FILE_FALLBACK");
            return gFileFallbackAllowed.load() || (value && std::string(value) == "1");
        }

        // The Secret Service, falling back to the file store only where that is allowed.
        class cDefaultCredentialStore : public iCredentialStore
        {
        public:
            int read(const std::string& iTarget, tCredential& oCredential) override
            {
                return run([&](iCredentialStore& iStore) { return iStore.read(iTarget, oCredential); });
            }
            int write(const std::string& iTarget, const std::string& iUserName, const std::string& iSecret) override
            {
                return run([&](iCredentialStore& iStore) { return iStore.write(iTarget, iUserName, iSecret); });
            }
            int remove(const std::string& iTarget) override
            {
                return run([&](iCredentialStore& iStore) { return iStore.remove(iTarget); });
            }

        private:
            // Runs the call on the Secret Service and, only if that is unavailable, once more on
            // the files. Other results are final: a credential the service does not know is not
            // looked for in a file.
            template <typename tCall> int run(tCall iCall)
            {
                // Held for the whole call, including the store's own work, so calls from several
                // threads run one after another.
                std::lock_guard<std::mutex> hold(fLock);
                if (!fSecretService)
                    fSecretService = makeSecretServiceCredentialStore();
                const int code = iCall(*fSecretService);
                if (code != kCredentialStoreUnavailable || !fileFallbackAllowed())
                    return code;
                // Made on first need and then kept, so the folder is settled at the first
                // fallback.
                if (!fFile)
                    fFile = makeFileCredentialStore(credentialFileFolder());
                return iCall(*fFile);
            }
            std::mutex fLock;
            std::unique_ptr<iCredentialStore> fSecretService, fFile;
        };
    }

    std::unique_ptr<iCredentialStore> makeSecretServiceCredentialStore()
    {
        return std::make_unique<cSecretServiceCredentialStore>();
    }

    std::unique_ptr<iCredentialStore> makeFileCredentialStore(const std::string& iFolder)
    {
        return std::make_unique<cFileCredentialStore>(iFolder);
    }

    int cFakeCredentialStore::read(const std::string& iTarget, tCredential& oCredential)
    {
        // Tested before anything else, so a forced failure leaves both the entries and the
        // caller's credential as they were.
        if (fFailWith)
            return fFailWith;
        // put() keeps at most one entry per target, so the first match is the only one.
        for (const tEntry& entry : *fEntries)
            if (entry.fTarget == iTarget)
            {
                oCredential = entry.fCredential;
                return 0;
            }
        return kCredentialNotFound;
    }

    int cFakeCredentialStore::write(const std::string& iTarget, const std::string& iUserName, const std::string& iSecret)
    {
        if (fFailWith)
            return fFailWith;
        // Goes through put(), so a second write to a target replaces the first; the notice of the
        // stored record is empty.
        put(iTarget, {iUserName, iSecret});
        return 0;
    }

    int cFakeCredentialStore::remove(const std::string& iTarget)
    {
        if (fFailWith)
            return fFailWith;
        for (auto it = fEntries->begin(); it != fEntries->end(); ++it)
            if (it->fTarget == iTarget)
            {
                // Erasing invalidates the iterator, so the method returns at once instead of going
                // on with the loop.
                fEntries->erase(it);
                return 0;
            }
        return kCredentialNotFound;
    }

    // Ignores fFailWith, so a test can fill the store even while its calls are set to fail.
    void cFakeCredentialStore::put(const std::string& iTarget, const tCredential& iCredential)
    {
        for (tEntry& entry : *fEntries)
            if (entry.fTarget == iTarget)
            {
                entry.fCredential = iCredential;
                return;
            }
        fEntries->push_back({iTarget, iCredential});
    }

    // The default store is constructed on the first call even if another is installed, which costs
    // little because it opens nothing until it is used. The choice is made per call, so a
    // reference kept from earlier does not follow a later setCredentialStore().
    iCredentialStore& credentialStore()
    {
        static cDefaultCredentialStore sDefault;
        iCredentialStore* custom = gCustomStore.load();
        return custom ? *custom : sDefault;
    }

    void setCredentialStore(iCredentialStore* iStore) { gCustomStore.store(iStore); }

    void setCredentialFileFallbackAllowed(bool iAllowed) { gFileFallbackAllowed.store(iAllowed); }

    // Only composes the path; the folders are created by the file store when it writes.
    std::string credentialFileFolder()
    {
        // The user's configuration folder, as the registry and the settings file use it.
        std::string base;
        int error = 0;
        if (!getKnownFolders().getFolder(eKnownFolder_Config, base, error))
            base = "/tmp";
        return base + "/QVR Online Installer/Credentials";
    }
}
