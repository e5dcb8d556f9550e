#pragma once
// What an archive extraction changed in its destination, so that a failure part way puts the
// destination back as it was: the folders it made, the files it added and the files it replaced
// (kept aside until the extraction is complete).

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

class cExtractionJournal
{
public:
    cExtractionJournal() = default;
    // Without commit, everything the journal noted is undone.
    ~cExtractionJournal();
    cExtractionJournal(const cExtractionJournal&) = delete;
    cExtractionJournal& operator=(const cExtractionJournal&) = delete;

    // Creates the folder and every missing parent. Empty on success, else why not.
    std::string makeFolders(const boost::filesystem::path& iFolder);
    // Renames the finished file iTemp onto iTarget; a file or link already there is kept aside.
    // Empty on success, else why not (iTemp is then left for the caller).
    std::string placeFile(const std::string& iTemp, const boost::filesystem::path& iTarget);

    // The extraction is complete: the replaced files go.
    void commit();
    // Removes the added files and made folders and puts the replaced files back, newest first.
    void rollBack();

private:
    enum eChange
    {
        eChange_madeFolder,
        eChange_addedFile,
        eChange_replacedFile,
    };
    struct tChange
    {
        eChange fKind;
        boost::filesystem::path fPath;
        std::string fAside;  // replaced files: where the old one waits
    };
    std::vector<tChange> fChanges;
};
