#pragma once
// Folders that must be this user's alone (locks, sockets, downloads, staged files): what is made in
// them must stay where no other user can read, change or replace it.

#include <functional>
#include <string>

namespace QVR::OS
{
    // Makes iFolder (mode 0700) where it is missing and checks what stands there without following
    // a link: a folder owned by the effective user, group and other access taken away. iWhat names
    // it in the error ("lock folder": "the lock folder /x is not a folder owned by this user").
    bool preparePrivateFolder(const std::string& iFolder, const char* iWhat, std::string& oError);

    // preparePrivateFolder for a folder whose parent is this user's alone: what stands at its name
    // and is not this user's folder (left by a run as another user, or planted) is put aside as
    // "<name>.not-ours-<n>", so the folder is this user's own again.
    bool prepareOwnPrivateFolder(const std::string& iFolder, const char* iWhat, std::string& oError);

    // A folder this user owns that no other user may write to: what is made in it stays ours.
    bool isOwnPrivateFolder(const std::string& iFolder);

    // The folders down to iFolder, those missing made private to the user as the XDG convention
    // asks of the cache folder.
    bool prepareParents(const std::string& iFolder, std::string& oError);

    // Where a private folder may stand, in the order it is looked for: $XDG_RUNTIME_DIR (when
    // fInRuntimeFolder), the cache folder ($XDG_CACHE_HOME, else ~/.cache), ~/.cache, each only
    // where it is this user's alone, as fName; then, when fSharedName is set, as fSharedName in
    // $TMPDIR (else /tmp), a folder others may write to, where only a folder of this user's own
    // that nobody else may write to is taken.
    struct tPrivateFolderPlaces
    {
        const char* fWhat = "";  // "lock folder"
        std::string fName;       // "qvr-locks"
        bool fInRuntimeFolder = false;
        std::string fSharedName;  // "qvr-<uid>"; empty: never in a shared folder
        // A further check of a prepared folder (it can hold sockets): empty when it serves, else why not.
        std::function<std::string(const std::string& iFolder)> fServes;
    };

    // The first place of iPlaces that is this user's alone and serves (without a trailing "/").
    // Every place passed over is told once a process, naming the folder and why, through the
    // notice (a WARNING line once logging runs); without one, oError says why none served.
    bool choosePrivateFolder(const tPrivateFolderPlaces& iPlaces, std::string& oFolder, std::string& oError);

    // Where the refusals of choosePrivateFolder go; those made before it is set are handed to it
    // when it is set. Called on the thread that chose.
    void setPrivateFolderNotice(std::function<void(const std::string& iText)> iNotice);
    // Tells a text through that notice, once a process (a folder passed over by another choice).
    void tellPrivateFolderNotice(const std::string& iText);
}
