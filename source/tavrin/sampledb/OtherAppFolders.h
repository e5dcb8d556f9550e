#pragma once
// Sample folders that other sample-library applications keep, read from their own settings files
// in the same layout below the user's home folder ("USERPROFILE", else "HOME"). Neither function
// throws: absence and failure both give an empty (or, for the walk, partial) list, logged when
// tracing is on. Folder texts come back as stored, with every backslash turned into "/".

#include <string>
#include <vector>

namespace QVR::SampleFolders
{
    // home/AppData/Roaming/Riffvault/app_options.xml: the attribute "libraryLocation" of the
    // element "state", when it names an existing folder by an absolute path.
    std::vector<std::string> findRiffvaultFolders();

    // Every "settings.json" below home/AppData/Local/SpliceSettings/users, in walk order: its
    // string member "splice_folder" when that is an absolute path (existing or not).
    std::vector<std::string> findSpliceFolders();

    // The file's bytes; throws std::ios_base::failure when it cannot be read and std::length_error
    // "File size exceeds max read size" for a size beyond a signed 64-bit count.
    void readWholeFile(const std::string& iPath, std::string& oText);

    // A Windows drive path ("X:\", "X:/"), a network path ("\\server") or a POSIX path ("/...").
    bool isAbsoluteFolderText(const std::string& iText);

    // The home folder, "" when neither variable is set.
    std::string homeFolder();
}
