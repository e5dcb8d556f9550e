#pragma once
// Shared text files mirrored from the cloud-text server into the user domain: per sync name the
// server's list of files with their stamps, refreshed at most every 120 seconds and published to
// the scripts as Lua source ("SharedPresetsList"); local copies under "<sync name>/" with their
// stamps under "<sync name>/SyncInfo/". Everything here runs on the message thread.
//
// All of it comes from a plain web server: names it lists become paths only when they are plain
// file names, its texts reach the scripts only as data, and every value sent is form-encoded.

#include "platform/common/Model.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

class iTavrinGlobals;

struct cCloudTextRecord
{
    int32_t fLastRefresh = 0;               // the window's tick count at the last refresh
    std::map<std::string, int32_t> fFiles;  // the server's list: file name -> stamp
};

class cCloudTexts
{
public:
    // Makes the record "Shared Presets", due for a refresh at once.
    explicit cCloudTexts(Model::tStore iStore);

    // Refreshes the name's list when one is due (or, with iSave, uploads the file first and always
    // takes the answer as the new list of a known name).
    void syncCloudText(int32_t iTickCount, const std::string& iName, bool iSave, const std::string& iFile,
                       const std::string& iText);
    // Writes the copy and its stamp ("local file" when the list does not hold the file).
    void storeCloudTextLocally(const std::string& iName, const std::string& iFile, const std::string& iText);
    // The file's text: the local copy while its stamp matches the list, else fetched; nothing for a
    // file neither listed nor saved locally.
    std::optional<std::string> getText(int32_t iTickCount, const std::string& iName, const std::string& iFile);
    void saveText(int32_t iTickCount, const std::string& iName, const std::string& iFile, const std::string& iText);

    const std::map<std::string, cCloudTextRecord>& getRecords() const { return fRecords; }

    // Throws "invalid cloud file name" unless the name is one plain path element: not empty, no '/',
    // '\\' or NUL, not "." or "..".
    static void checkName(const std::string& iName);
    // A Lua string literal of the name: "[[name]]" for ordinary names, an escaped quoted form otherwise.
    static std::string luaLiteral(const std::string& iName);
    // The Lua source of a list response: "{  { [[name]], stamp}, ... }"; also fills ioFiles.
    static std::string listAsLua(const std::string& iResponse, std::map<std::string, int32_t>& ioFiles);

private:
    cCloudTextRecord& recordOf(const std::string& iName);
    std::string baseUrl() const;
    std::string modelText(const char* iName) const;

    Model::tStore fStore;
    std::map<std::string, cCloudTextRecord> fRecords;
};
