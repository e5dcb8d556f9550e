#pragma once
// What an archive extraction changed in its destination, so that a failure part way puts the
// destination back as it was: the folders it made, the files it added and the files it replaced
// (kept aside until the extraction is complete). The journal is also a file in the destination,
// written before each change, so that an extraction that was killed is undone (or, when it had
// committed, completed) by the next extraction into that destination.

#include "platform/os/FileSystem.h"

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

class cExtractionJournal
{
public:
    // The journal's name in the destination; no archive entry may take it.
    static const char* const kFileName;

    cExtractionJournal() = default;
    // Without commit, everything the journal noted is undone.
    ~cExtractionJournal();
    cExtractionJournal(const cExtractionJournal&) = delete;
    cExtractionJournal& operator=(const cExtractionJournal&) = delete;

    // When the destination holds the journal of an extraction that did not end, undoes it (or
    // completes it when it had committed) and removes the journal. Waits while another extraction
    // into the destination runs. Empty on success, else why not (the journal then stays).
    static std::string recoverInterrupted(const boost::filesystem::path& iDestination);

    // Creates the folder and every missing parent. Empty on success, else why not.
    std::string makeFolders(const boost::filesystem::path& iFolder);
    // Starts the journal file in the destination folder (made by then), with what was noted so
    // far; an interrupted extraction found there is recovered first. Empty on success, else why not.
    std::string begin(const boost::filesystem::path& iDestination);
    // Notes that iTarget is about to be unpacked, before anything is written: the name of the
    // temporary file to unpack it to (beside the target) is chosen and journalled.
    std::string noteFile(const boost::filesystem::path& iTarget, std::string& oTemp);
    // Renames the finished file iTemp onto iTarget; a file or link already there is kept aside.
    // Empty on success, else why not (iTemp is then left for the caller).
    std::string placeFile(const std::string& iTemp, const boost::filesystem::path& iTarget);

    // The extraction is complete: the replaced files go, then the journal.
    void commit();
    // Removes the added files and made folders and puts the replaced files back, newest first,
    // then removes the journal.
    void rollBack();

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
        std::string fTemp;   // files: the temporary file it is unpacked to
        std::string fAside;  // replaced files: where the old one waits
    };

private:
    std::string record(const tChange& iChange);
    void closeJournal();

    std::vector<tChange> fChanges;
    boost::filesystem::path fJournalPath;
    QVR::OS::cFileHandle fJournal;
};
