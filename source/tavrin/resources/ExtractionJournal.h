#pragma once
// What an archive extraction changed in its destination, so that a failure part way puts the
// destination back as it was: the folders it made, the files it added and what it replaced
// (files, links or empty folders, kept aside until the extraction is complete). The journal is
// also a file in the destination, written before each change, so that an extraction that was
// killed is undone (or, when it had committed, completed) by the next extraction into that
// destination or by the next process that uses the domain holding it.
//
// Everything below the destination is done through the held destination folder and folders
// opened from it without following links, so that a folder swapped for a link while the work
// runs leads nowhere else: the step fails instead.
//
// The journal file is outside input when it is read back: it names paths relative to its own
// folder, and one that names anything else (a path outside, through a link, a name this journal
// never gives) or is no regular file of its own is set aside untouched, with an error naming it.
// A destination keeps the few journals set aside last.

#include "platform/os/FileSystem.h"
#include "platform/os/FolderHandle.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <functional>
#include "platform/os/FailureKind.h"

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
    // How many journals set aside a destination keeps; older ones go.
    static const size_t kMaxSetAside;
    // How long an extraction waits at most for another one into its destination to end
    // (QVR_EXTRACTION_WAIT_SECONDS sets another bound); then it fails, naming the journal.
    static const int kWaitSeconds;

    cExtractionJournal() = default;
    // Without commit, everything the journal noted is undone.
    ~cExtractionJournal();
    cExtractionJournal(const cExtractionJournal&) = delete;
    cExtractionJournal& operator=(const cExtractionJournal&) = delete;

    // When the destination holds the journal of an extraction that did not end, undoes it (or
    // completes it when it had committed) and removes the journal. With iWait, waits while another
    // extraction into the destination runs (kWaitSeconds at most, told in the log); without, leaves
    // a journal in use alone. Empty on success (nothing to do included), else why not.
    static std::string recoverInterrupted(const boost::filesystem::path& iDestination, bool iWait = true);
    // The same in the held folder iDestination, whose path iShownAs is the one texts name (and
    // the one journals of earlier versions, which wrote full paths, were written for).
    static std::string recoverInterrupted(const QVR::OS::cFolderHandle& iDestination,
                                          const boost::filesystem::path& iShownAs, bool iWait);

    // Creates the destination folder (its path without "." or ".." elements) and every missing
    // parent. Empty on success, else why not.
    std::string makeFolders(const boost::filesystem::path& iDestination);
    // Starts the journal file in the destination folder (made by then) with what was noted so
    // far; an interrupted extraction found there is recovered first. Empty on success, else why not.
    std::string begin(const boost::filesystem::path& iDestination);
    // After begin: makes the folders iElements name below the destination, one at a time and
    // never through a link, and opens the last (the destination itself for none) in oFolder.
    std::string makeFoldersBelow(const std::vector<std::string>& iElements, QVR::OS::cFolderHandle& oFolder);
    // A random text for names of the extraction's own files, unique beside each other.
    static std::string uniqueSuffix();
    // True when iName in iFolder is the journal file itself, by whatever spelling the file system takes.
    bool isJournal(const QVR::OS::cFolderHandle& iFolder, const std::string& iName) const;
    // Notes that iTarget (below the destination, "a/b.txt"; its last element in iFolder) is about
    // to be unpacked, before anything is written: the name of the temporary file to unpack it to
    // (beside the target) is chosen and journalled.
    std::string noteFile(const QVR::OS::cFolderHandle& iFolder, const std::string& iTarget, std::string& oTemp);
    // Renames the finished file iTemp onto iTarget; whatever is already there is kept aside, and a
    // folder that holds anything fails the entry. Empty on success, else why not (iTemp is then
    // left for the caller).
    std::string placeFile(const QVR::OS::cFolderHandle& iFolder, const std::string& iTemp, const std::string& iTarget);
    // The full path of iRelative below the destination, for texts.
    std::string shown(const std::string& iRelative) const;
    // The kind of the last failure a method returned (a refused name, a full disk, a failing
    // drive ...), none for one whose errno tells nothing a caller decides on.
    QVR::OS::eFailureKind failureKind() const { return fFailureKind; }

    // The extraction is complete: what was kept aside goes, then the journal.
    void commit();
    // Removes the added files and made folders and puts back what was replaced, newest first,
    // then removes the journal.
    void rollBack();

    // Called with "recovery" once a journal read back was judged and before it is acted on, and
    // with "extraction" once the journal of a new extraction is down and before its first entry.
    static void setBeforeActingForTesting(std::function<void(const std::string& iWhat)> iHook);

    enum eChange
    {
        eChange_madeFolder,
        eChange_addedFile,
        eChange_replacedFile,
    };
    struct tChange
    {
        eChange fKind;
        // Relative to the destination: "." is the destination itself, ".." elements alone the
        // folders above it that the extraction made for it.
        std::string fPath;
        std::string fTemp;   // files: the name of the temporary file beside the target
        std::string fAside;  // replaced files: the name beside the target where the old one waits
    };

private:
    std::string record(const tChange& iChange);
    // Notes iError's kind as the last failure's and returns iText.
    std::string failedWith(int iError, std::string iText);
    void closeJournal();

    std::vector<tChange> fChanges;
    boost::filesystem::path fDestination;
    QVR::OS::cFolderHandle fFolder;
    QVR::OS::cFileHandle fJournal;
    uint64_t fJournalBytes = 0;
    QVR::OS::eFailureKind fFailureKind = QVR::OS::eFailureKind::none;
};
