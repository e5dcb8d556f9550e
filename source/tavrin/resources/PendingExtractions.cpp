#include "PendingExtractions.h"

#include "ExtractionJournal.h"
#include "ResourceIdentity.h"

#include "platform/common/LogUtils.h"
#include "platform/os/FolderHandle.h"
#include "platform/os/KnownFolders.h"
#include "platform/os/SystemError.h"

#include <boost/filesystem/operations.hpp>

#include <cerrno>

namespace fs = boost::filesystem;

namespace
{
    const char kNotePrefix[] = "TAVRIN-PENDING-";
    // A note holds one path and its line end.
    const uint64_t kMaxNoteBytes = 4097;

    bool isWithin(const std::string& iPath, const std::string& iFolder)
    {
        return iPath == iFolder ||
               (iPath.size() > iFolder.size() && iPath.compare(0, iFolder.size(), iFolder) == 0 &&
                (iFolder.back() == '/' || iPath[iFolder.size()] == '/'));
    }

    // The destination a note nobody holds names; empty when the note is held (its extraction
    // runs), gone, or no note of this program's.
    std::string destinationOf(const fs::path& iNote, QVR::OS::cFileHandle& oHeld)
    {
        QVR::OS::tFileStatus status;
        if (QVR::OS::openWithoutFollowing(iNote.string(), false, oHeld) != 0 || QVR::OS::getStatus(oHeld, status) != 0 ||
            !status.fIsRegularFile || status.fSize > kMaxNoteBytes || QVR::OS::lockExclusive(oHeld, false) != 0 ||
            !QVR::OS::namesOpenFile(iNote.string(), oHeld))
            return {};
        std::string text(static_cast<size_t>(status.fSize), '\0');
        size_t done = 0;
        if (QVR::OS::readAt(oHeld, 0, text.data(), text.size(), done) != 0 || done == 0 || text[done - 1] != '\n')
            return {};
        text.resize(done - 1);
        if (text.empty() || text[0] != '/' || text.find('\n') != std::string::npos)
            return {};
        return text;
    }
}

fs::path cPendingExtraction::notesFolder()
{
    std::string config;
    int error = 0;
    if (!QVR::OS::getKnownFolders().getFolder(QVR::OS::eKnownFolder_Config, config, error) || config.empty())
        return {};
    return fs::path(config) / getOnlineInstallerName() / "Extractions";
}

void cPendingExtraction::begin(const fs::path& iDestination)
{
    const fs::path folder = notesFolder();
    if (folder.empty() || QVR::OS::createFolders(folder.string()) != 0)
        return;
    const std::string note = (folder / (kNotePrefix + cExtractionJournal::uniqueSuffix())).string();
    const std::string text = iDestination.string() + "\n";
    QVR::OS::cFileHandle held;
    int error = QVR::OS::createExclusive(note, 0600, held);
    // Without locks (the file system takes none) the note is written all the same: a sweep that
    // cannot lock it leaves it.
    if (error == 0)
    {
        error = QVR::OS::lockExclusive(held, false);
        if (QVR::OS::refusesLocks(error))
            error = 0;
    }
    if (error == 0)
        error = QVR::OS::writeAll(held, text.data(), text.size());
    if (error == 0)
        error = QVR::OS::syncFile(held);
    if (error != 0)
    {
        LOG_ERROR("extractFile: cannot note the extraction into %s in %s: %s", iDestination.string().c_str(),
                  note.c_str(), QVR::OS::errorText(error).c_str());
        if (held.isOpen())
            QVR::OS::removeFile(note);
        return;
    }
    fDestination = iDestination;
    fNote = note;
    fHeld = std::move(held);
}

cPendingExtraction::~cPendingExtraction()
{
    if (fNote.empty())
        return;
    boost::system::error_code error;
    if (!fs::exists(fs::symlink_status(fDestination / cExtractionJournal::kFileName, error)))
        QVR::OS::removeFile(fNote);
}

void cPendingExtraction::recoverWithin(const fs::path& iFolder)
{
    const fs::path notes = notesFolder();
    if (notes.empty() || iFolder.empty())
        return;
    // Places are judged by where they are, links followed, never by how a note spells them.
    QVR::OS::cFolderHandle domain;
    std::string folder;
    if (QVR::OS::cFolderHandle::open(iFolder.string(), domain) != 0 || domain.realPath(folder) != 0)
        return;
    boost::system::error_code error;
    for (fs::directory_iterator note(notes, error), end; !error && note != end; note.increment(error))
    {
        const std::string name = note->path().filename().string();
        if (name.compare(0, sizeof kNotePrefix - 1, kNotePrefix) != 0)
            continue;
        QVR::OS::cFileHandle held;
        const std::string destination = destinationOf(note->path(), held);
        if (destination.empty())
            continue;
        // Judged and acted on through the one folder the note leads to now.
        QVR::OS::cFolderHandle place;
        std::string resolved;
        const int opened = QVR::OS::cFolderHandle::open(destination, place);
        if (opened == ENOENT || opened == ENOTDIR)
        {
            // Nothing is there any more, so no journal either.
            QVR::OS::removeFile(note->path().string());
            continue;
        }
        if (opened != 0 || place.realPath(resolved) != 0)
            continue;
        // A note whose extraction left no journal has nothing to recover, wherever it points.
        if (!isWithin(resolved, folder))
        {
            QVR::OS::tEntryStatus journal;
            if (place.statusOf(cExtractionJournal::kFileName, journal) == 0 &&
                journal.fKind == QVR::OS::eEntryKind_none)
                QVR::OS::removeFile(note->path().string());
            continue;
        }
        // A journal in use belongs to an extraction that runs now; it undid this one first.
        // Texts name the place as the note does while that is a plain path.
        const std::string shownAs =
            fs::path(destination).lexically_normal().string() == destination ? destination : resolved;
        const std::string failed = cExtractionJournal::recoverInterrupted(place, shownAs, false);
        if (!failed.empty())
        {
            LOG_ERROR("extractFile: %s", failed.c_str());
            continue;
        }
        QVR::OS::removeFile(note->path().string());
    }
}
