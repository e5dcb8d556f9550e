#pragma once
// What an archive extraction changed in its destination, so that a failure part way puts the
// destination back as it was: the folders it made, the files it added and what it replaced
// (files, links or folders, kept aside until the extraction is complete). The journal is also a
// file in the destination, written before each change, so that an extraction that was killed is
// undone (or, when it had committed, completed) by the next extraction into that destination or
// by the next process that uses the domain holding it.
//
// The journal file is outside input when it is read back: it names paths relative to its own
// folder, and one that names anything else (a path outside, through a link, a name this journal
// never gives) or is no regular file of its own is set aside untouched, with an error naming it.

#include "platform/os/FileSystem.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <string>
#include <vector>

class cExtractionJournal
{
public:
    // The journal's name in the destination; no archive entry may take it.
    static const char* const kFileName;
    // What an extraction writes to its journal at most (it fails before writing more), and so
    // what is read of one.
    static const uint64_t kMaxBytes;

    cExtractionJournal() = default;
    // Without commit, everything the journal noted is undone.
    ~cExtractionJournal();
    cExtractionJournal(const cExtractionJournal&) = delete;
    cExtractionJournal& operator=(const cExtractionJournal&) = delete;

    // When the destination holds the journal of an extraction that did not end, undoes it (or
    // completes it when it had committed) and removes the journal. With iWait, waits while another
    // extraction into the destination runs; without, leaves a journal in use alone. Empty on
    // success (nothing to do included), else why not.
    static std::string recoverInterrupted(const boost::filesystem::path& iDestination, bool iWait = true);

    // Creates the folder and every missing parent. Empty on success, else why not.
    std::string makeFolders(const boost::filesystem::path& iFolder);
    // Starts the journal file in the destination folder (made by then, its path without "." or
    // ".." elements), with what was noted so far; an interrupted extraction found there is
    // recovered first. Empty on success, else why not.
    std::string begin(const boost::filesystem::path& iDestination);
    // A random text for names of the extraction's own files, unique beside each other.
    static std::string uniqueSuffix();
    // True when iPath names the journal file itself, by whatever spelling the file system takes.
    bool isJournal(const boost::filesystem::path& iPath) const;
    // Notes that iTarget is about to be unpacked, before anything is written: the name of the
    // temporary file to unpack it to (beside the target) is chosen and journalled.
    std::string noteFile(const boost::filesystem::path& iTarget, std::string& oTemp);
    // Renames the finished file iTemp onto iTarget; whatever is already there is kept aside.
    // Empty on success, else why not (iTemp is then left for the caller).
    std::string placeFile(const std::string& iTemp, const boost::filesystem::path& iTarget);

    // The extraction is complete: what was kept aside goes, then the journal.
    void commit();
    // Removes the added files and made folders and puts back what was replaced, newest first,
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
    boost::filesystem::path fDestination;
    boost::filesystem::path fJournalPath;
    QVR::OS::cFileHandle fJournal;
    uint64_t fJournalBytes = 0;
};
