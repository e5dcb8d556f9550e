#pragma once
// The user's and the system's well-known folders (documents, data roots, program roots, plug-in
// folders, the start menu, the temporary folder, the program file).
//
// On Linux they come from the XDG conventions. Every folder can be replaced by the environment
// variable QVR_FOLDER_<NAME> (the names of knownFolderName), which keeps tests hermetic and lets a
// machine put the program and data roots where it wants them. The temporary folder is the user's
// own (getUserTempFolder), never a shared one itself.

#include <map>
#include <mutex>
#include <string>

namespace QVR::OS
{
    enum eKnownFolder
    {
        eKnownFolder_Documents,
        eKnownFolder_Desktop,
        eKnownFolder_CommonAppData,  // machine-wide data root; per user by default
        eKnownFolder_LocalAppData,
        eKnownFolder_ProgramFiles,
        eKnownFolder_ProgramFilesX86,
        eKnownFolder_ProgramFilesCommon,
        eKnownFolder_ProgramFilesCommonX86,
        eKnownFolder_Vst,
        eKnownFolder_Vst3,
        eKnownFolder_StartMenuPrograms,
        eKnownFolder_Config,
        eKnownFolder_Temp,        // always ends with "/"
        eKnownFolder_ModuleFile,  // the running program's file, not a folder
        eKnownFolder_Count
    };

    // "DOCUMENTS", "COMMON_APPDATA", ...: the <NAME> of the override variable.
    const char* knownFolderName(eKnownFolder iFolder);

    class iKnownFolders
    {
    public:
        virtual ~iKnownFolders() = default;
        // The folder's path (UTF-8, no trailing "/" except for the temporary folder and
        // overrides, which are used as given); false with an errno value when there is none.
        virtual bool getFolder(eKnownFolder iFolder, std::string& oPath, int& oErrorCode) = 0;
        // Why the last failed getFolder of this thread failed, naming the folders, where more is
        // known than the code; empty otherwise.
        virtual std::string getFailureText() const { return {}; }
    };

    class cKnownFolders : public iKnownFolders
    {
    public:
        bool getFolder(eKnownFolder iFolder, std::string& oPath, int& oErrorCode) override;
        std::string getFailureText() const override;
    };

    // Folders set by the test; one that was not set answers ENOENT.
    class cFakeKnownFolders : public iKnownFolders
    {
    public:
        void setFolder(eKnownFolder iFolder, const std::string& iPath);
        void clearFolder(eKnownFolder iFolder);
        bool getFolder(eKnownFolder iFolder, std::string& oPath, int& oErrorCode) override;

    private:
        std::mutex fMutex;
        std::map<eKnownFolder, std::string> fFolders;
    };

    // The path without the "/" at its end ("/" itself stays).
    std::string pathWithoutTrailingSlash(std::string iPath);

    // The user's own cache folder by the XDG convention ($XDG_CACHE_HOME, else ~/.cache), without
    // the QVR_FOLDER_ override: for what must be the same for every process of the user.
    bool getUserCacheHome(std::string& oPath);
    // ~/.cache whatever XDG_CACHE_HOME says: where what must be the user's alone goes when the
    // cache folder named there is not.
    bool getHomeCacheFolder(std::string& oPath);

    // The temporary folder by default (ends with "/"): this user's alone, made 0700 and checked
    // (not a link, owned by the effective user, no access for others): "qvr-temp" in the cache
    // folder where that is this user's alone, else "qvr-<uid>" in $TMPDIR or /tmp. False with
    // oError naming every folder refused and why.
    bool getUserTempFolder(std::string& oPath, std::string& oError);

    // The process-wide provider; a null argument restores the XDG one. Returns the previous one set.
    iKnownFolders& getKnownFolders();
    iKnownFolders* setKnownFolders(iKnownFolders* iFolders);
}
