#include "ExtractionJournal.h"

#include "platform/common/FileUtils.h"
#include "platform/common/LogUtils.h"
#include "platform/os/SystemError.h"

#include <boost/filesystem/operations.hpp>

#include <cctype>
#include <cerrno>

namespace fs = boost::filesystem;

const char* const cExtractionJournal::kFileName = "TAVRIN-EXTRACTION-JOURNAL";
const uint64_t cExtractionJournal::kMaxBytes = 64ull << 20;

namespace
{
    const char kAsidePrefix[] = "TAVRIN-ASIDE-";

    // One line per change, written before the change is made: "F <folder>" after a folder was
    // made, "A <target> <temp>" before a new file, "R <target> <temp> <aside>" before a file that
    // replaces what is there, and "C" once the extraction is complete. Targets and folders are
    // relative to the journal's folder ("." is that folder, ".." elements alone the folders above
    // it that the extraction made for it); temp and aside are file names beside the target. Fields
    // are separated by tabs, with "%", tab and line ends written as %25, %09, %0A and %0D. A line
    // cut short by a kill is no record: its change had not begun.
    std::string escape(const std::string& iText)
    {
        std::string out;
        for (const char c : iText)
        {
            if (c == '%')
                out += "%25";
            else if (c == '\t')
                out += "%09";
            else if (c == '\n')
                out += "%0A";
            else if (c == '\r')
                out += "%0D";
            else
                out += c;
        }
        return out;
    }

    std::string unescape(const std::string& iText)
    {
        std::string out;
        for (size_t i = 0; i < iText.size(); ++i)
        {
            if (iText[i] == '%' && i + 2 < iText.size() && std::isxdigit(static_cast<unsigned char>(iText[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(iText[i + 2])))
            {
                out += static_cast<char>(std::stoi(iText.substr(i + 1, 2), nullptr, 16));
                i += 2;
            }
            else
                out += iText[i];
        }
        return out;
    }

    // iPath as the journal writes it: relative to iDestination.
    std::string relativeText(const fs::path& iDestination, const fs::path& iPath)
    {
        if (iPath == iDestination)
            return ".";
        std::string ups;
        for (fs::path above = iDestination.parent_path(); !above.empty(); above = above.parent_path())
        {
            ups += ups.empty() ? ".." : "/..";
            if (above == iPath)
                return ups;
            if (above == above.parent_path())
                break;
        }
        return iPath.lexically_relative(iDestination).string();
    }

    std::string lineOf(const fs::path& iDestination, const cExtractionJournal::tChange& iChange)
    {
        const std::string path = escape(relativeText(iDestination, iChange.fPath));
        const auto nameOf = [](const std::string& iSibling) { return escape(fs::path(iSibling).filename().string()); };
        switch (iChange.fKind)
        {
        case cExtractionJournal::eChange_madeFolder:
            return "F\t" + path + "\n";
        case cExtractionJournal::eChange_addedFile:
            return "A\t" + path + "\t" + nameOf(iChange.fTemp) + "\n";
        case cExtractionJournal::eChange_replacedFile:
            break;
        }
        return "R\t" + path + "\t" + nameOf(iChange.fTemp) + "\t" + nameOf(iChange.fAside) + "\n";
    }

    std::vector<std::string> fieldsOf(const std::string& iLine)
    {
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;)
        {
            const size_t tab = iLine.find('\t', start);
            fields.push_back(unescape(iLine.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
            if (tab == std::string::npos)
                return fields;
            start = tab + 1;
        }
    }

    std::vector<std::string> elementsOf(const std::string& iText)
    {
        std::vector<std::string> elements;
        size_t start = 0;
        for (;;)
        {
            const size_t slash = iText.find('/', start);
            elements.push_back(iText.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (slash == std::string::npos)
                return elements;
            start = slash + 1;
        }
    }

    // The place a journalled path names inside iDestination, or why it names none: only plain
    // names, and no link on the way (the last element itself may be one: it is what was replaced).
    std::string placeInside(const fs::path& iDestination, const std::string& iText, fs::path& oPlace)
    {
        const std::vector<std::string> elements = elementsOf(iText);
        fs::path place = iDestination;
        for (size_t i = 0; i < elements.size(); ++i)
        {
            const std::string& element = elements[i];
            if (element.empty() || element == "." || element == ".." || element.find('\0') != std::string::npos)
                return "names " + iText + ", which is not a place inside " + iDestination.string();
            place /= element;
            boost::system::error_code error;
            if (i + 1 < elements.size() && fs::symlink_status(place, error).type() == fs::symlink_file)
                return "names " + iText + ", which leads through the link " + place.string();
        }
        oPlace = place;
        return {};
    }

    // A folder line may also name the destination itself or the folders above it.
    std::string folderOf(const fs::path& iDestination, const std::string& iText, fs::path& oPlace)
    {
        if (iText == ".")
        {
            oPlace = iDestination;
            return {};
        }
        fs::path above = iDestination;
        bool onlyUps = true;
        for (const std::string& element : elementsOf(iText))
        {
            onlyUps = onlyUps && element == ".." && above.has_parent_path() && above.parent_path() != above;
            if (onlyUps)
                above = above.parent_path();
        }
        if (onlyUps)
        {
            oPlace = above;
            return {};
        }
        return placeInside(iDestination, iText, oPlace);
    }

    // The sibling file iName of iTarget, when it is a name the journal gives such files.
    std::string siblingOf(const fs::path& iTarget, const std::string& iName, bool iAside, std::string& oSibling)
    {
        const bool known = iAside ? iName.size() > sizeof kAsidePrefix - 1 &&
                                        iName.compare(0, sizeof kAsidePrefix - 1, kAsidePrefix) == 0 &&
                                        iName.find('/') == std::string::npos && iName.find('\0') == std::string::npos
                                  : QVR::isAtomicTempName(iName);
        if (!known)
            return "names " + iName + " beside " + iTarget.string() + ", which is no name it gives its own files";
        oSibling = (iTarget.parent_path() / iName).string();
        return {};
    }

    // The changes the journal iContent records in iDestination, or why it is none this program
    // wrote there. A kill can cut the last line short; every whole line must be a record.
    std::string parse(const fs::path& iDestination, const std::string& iContent,
                      std::vector<cExtractionJournal::tChange>& oChanges, bool& oCommitted)
    {
        oCommitted = false;
        size_t start = 0;
        for (size_t end; (end = iContent.find('\n', start)) != std::string::npos; start = end + 1)
        {
            const std::vector<std::string> fields = fieldsOf(iContent.substr(start, end - start));
            cExtractionJournal::tChange change{cExtractionJournal::eChange_madeFolder, {}, {}, {}};
            std::string refusal;
            if (fields[0] == "C" && fields.size() == 1)
            {
                oCommitted = true;
                continue;
            }
            if (fields[0] == "F" && fields.size() == 2)
                refusal = folderOf(iDestination, fields[1], change.fPath);
            else if ((fields[0] == "A" && fields.size() == 3) || (fields[0] == "R" && fields.size() == 4))
            {
                change.fKind = fields[0] == "A" ? cExtractionJournal::eChange_addedFile
                                                : cExtractionJournal::eChange_replacedFile;
                refusal = placeInside(iDestination, fields[1], change.fPath);
                if (refusal.empty())
                    refusal = siblingOf(change.fPath, fields[2], false, change.fTemp);
                if (refusal.empty() && fields.size() == 4)
                    refusal = siblingOf(change.fPath, fields[3], true, change.fAside);
            }
            else
                refusal = "holds a line that is no record an extraction writes";
            if (!refusal.empty())
                return refusal;
            oChanges.push_back(change);
        }
        return {};
    }

    fs::file_type typeOf(const fs::path& iPath)
    {
        boost::system::error_code error;
        const fs::file_type type = fs::symlink_status(iPath, error).type();
        return error && type != fs::file_not_found ? fs::status_error : type;
    }

    bool isThere(const fs::path& iPath) { return typeOf(iPath) != fs::file_not_found; }

    // Removes what is at iPath unless it is a folder (a file that was added is gone when a folder
    // took its place since).
    void removeFileIfThere(const fs::path& iPath, std::string& ioFailures)
    {
        const fs::file_type type = typeOf(iPath);
        if (type == fs::file_not_found || type == fs::directory_file)
            return;
        if (const int failed = QVR::OS::removeFile(iPath.string()); failed != 0 && failed != ENOENT)
            ioFailures += "cannot remove " + iPath.string() + ": " + QVR::OS::errorText(failed) + "; ";
    }

    // What was kept aside may be a folder: it goes with everything in it (links as links).
    void removeAsideIfThere(const fs::path& iPath, std::string& ioFailures)
    {
        if (typeOf(iPath) != fs::directory_file)
        {
            removeFileIfThere(iPath, ioFailures);
            return;
        }
        boost::system::error_code error;
        fs::remove_all(iPath, error);
        if (error && isThere(iPath))
            ioFailures += "cannot remove " + iPath.string() + ": " + error.message() + "; ";
    }

    // Puts the destination back, newest change first; a step already undone counts as done. What
    // could not be undone is in the result. A folder the extraction made that holds nothing but
    // the journal iJournal goes with it.
    std::string undo(const std::vector<cExtractionJournal::tChange>& iChanges, const fs::path& iJournal)
    {
        std::string failures;
        for (auto change = iChanges.rbegin(); change != iChanges.rend(); ++change)
        {
            switch (change->fKind)
            {
            case cExtractionJournal::eChange_madeFolder:
            {
                // Only when empty: nothing but what was extracted was in it. A folder gone (or no
                // folder any more) is as it should be.
                if (typeOf(change->fPath) != fs::directory_file)
                    break;
                boost::system::error_code error;
                if (!iJournal.empty() && change->fPath == iJournal.parent_path() && isThere(iJournal) &&
                    std::distance(fs::directory_iterator(change->fPath, error), fs::directory_iterator()) == 1)
                    QVR::OS::removeFile(iJournal.string());
                if (fs::is_empty(change->fPath, error) && !error)
                    fs::remove(change->fPath, error);
                if (error && typeOf(change->fPath) == fs::directory_file)
                    failures += "cannot remove " + change->fPath.string() + ": " + error.message() + "; ";
                break;
            }
            case cExtractionJournal::eChange_addedFile:
                // A temporary file still there was never placed; without one, the target was.
                if (isThere(change->fTemp))
                    removeFileIfThere(change->fTemp, failures);
                else
                    removeFileIfThere(change->fPath, failures);
                break;
            case cExtractionJournal::eChange_replacedFile:
            {
                removeFileIfThere(change->fTemp, failures);
                // What was there waits aside from the moment its place is taken; without it, it
                // never left. An aside that is still a second name of the target (the new file never
                // took its place) just goes: a rename between two names of one file does nothing.
                const fs::file_type aside = typeOf(change->fAside);
                if (aside == fs::file_not_found)
                    break;
                boost::system::error_code error;
                if (aside != fs::directory_file && fs::equivalent(change->fAside, change->fPath, error) && !error)
                {
                    removeFileIfThere(change->fAside, failures);
                    break;
                }
                // A folder cannot be renamed over the file that took its place: that file goes first.
                if (aside == fs::directory_file)
                    removeFileIfThere(change->fPath, failures);
                if (const int failed = QVR::OS::renameReplacing(change->fAside, change->fPath.string()))
                    failures +=
                        "cannot put " + change->fPath.string() + " back: " + QVR::OS::errorText(failed) + "; ";
                break;
            }
            }
        }
        return failures;
    }

    // The extraction was complete: only what was kept aside (and any temporary file) goes.
    std::string complete(const std::vector<cExtractionJournal::tChange>& iChanges)
    {
        std::string failures;
        for (const cExtractionJournal::tChange& change : iChanges)
        {
            if (!change.fTemp.empty())
                removeFileIfThere(change.fTemp, failures);
            if (!change.fAside.empty())
                removeAsideIfThere(change.fAside, failures);
        }
        return failures;
    }

    // Moves a journal that is not to be acted on out of the way, so that the destination is not
    // blocked by it, and says why and where it went.
    std::string setAside(const fs::path& iPath, const std::string& iReason)
    {
        const std::string aside = iPath.string() + "-SET-ASIDE-" + cExtractionJournal::uniqueSuffix();
        std::string text = "the extraction journal " + iPath.string() + " " + iReason;
        int failed = QVR::OS::renameWithoutReplacing(iPath.string(), aside);
        // A file system that cannot refuse to replace: the random name is free anyway.
        if (failed == EINVAL)
            failed = QVR::OS::renameReplacing(iPath.string(), aside);
        if (failed != 0)
            return text + ", and it cannot be set aside (" + QVR::OS::errorText(failed) +
                   "): nothing it names was done; remove it to extract there";
        LOG_ERROR("extractFile: %s; it was set aside as %s", text.c_str(), aside.c_str());
        return text + "; it was set aside as " + aside + " and nothing it names was done";
    }

    enum eTaken
    {
        eTaken_held,     // oHandle holds the journal's lock
        eTaken_none,     // there is no journal
        eTaken_busy,     // another extraction holds it (only without waiting)
        eTaken_refused,  // oError says why (a refused journal is set aside)
    };

    // Opens the journal file, never through a link and never waiting on something that is no
    // file, and takes its flock, which an extraction holds while it runs. The lock may come after
    // that extraction removed the file; then the file is opened anew.
    eTaken takeJournal(const fs::path& iPath, bool iCreate, bool iWait, QVR::OS::cFileHandle& oHandle,
                       std::string& oError)
    {
        for (;;)
        {
            QVR::OS::cFileHandle handle;
            int error = QVR::OS::openWithoutFollowing(iPath.string(), iCreate, handle);
            if (error == ENOENT && !iCreate)
                return eTaken_none;
            QVR::OS::tFileStatus status;
            if (error == 0)
                error = QVR::OS::getStatus(handle, status);
            if (error == ELOOP)
                oError = setAside(iPath, "is a symbolic link");
            else if (error == ENXIO || error == EISDIR || (error == 0 && !status.fIsRegularFile))
                oError = setAside(iPath, "is no regular file");
            else if (error != 0)
                oError = "cannot open the extraction journal " + iPath.string() + ": " + QVR::OS::errorText(error);
            else if (status.fLinkCount > 1)
                oError = setAside(iPath, "has other names than its own");
            if (!oError.empty())
                return eTaken_refused;
            if (const int locked = QVR::OS::lockExclusive(handle, iWait))
            {
                if (locked == EWOULDBLOCK && !iWait)
                    return eTaken_busy;
                oError = "cannot lock the extraction journal " + iPath.string() + ": " + QVR::OS::errorText(locked);
                return eTaken_refused;
            }
            if (QVR::OS::namesOpenFile(iPath.string(), handle))
            {
                oHandle = std::move(handle);
                return eTaken_held;
            }
            if (!iCreate && !isThere(iPath))
                return eTaken_none;
        }
    }

    // Undoes or completes what the held journal iHeld at iPath says; empty when nothing stays to
    // do. iMayRemoveFolder: a destination the interrupted extraction made goes with its journal
    // (not while a new extraction has begun in it).
    std::string recoverJournal(const fs::path& iPath, const QVR::OS::cFileHandle& iHeld, bool iMayRemoveFolder)
    {
        const fs::path destination = iPath.parent_path();
        QVR::OS::tFileStatus status;
        if (const int error = QVR::OS::getStatus(iHeld, status))
            return "cannot read the extraction journal " + iPath.string() + ": " + QVR::OS::errorText(error);
        if (status.fSize == 0)
            return {};
        if (status.fSize > cExtractionJournal::kMaxBytes)
            return setAside(iPath, "is larger than an extraction writes (" + std::to_string(status.fSize) + " bytes)");
        std::string content(static_cast<size_t>(status.fSize), '\0');
        size_t done = 0;
        if (const int error = QVR::OS::readAt(iHeld, 0, content.data(), content.size(), done))
            return "cannot read the extraction journal " + iPath.string() + ": " + QVR::OS::errorText(error);
        content.resize(done);
        std::vector<cExtractionJournal::tChange> changes;
        bool committed = false;
        if (const std::string refusal = parse(destination, content, changes, committed); !refusal.empty())
            return setAside(iPath, refusal);
        const std::string failures = committed ? complete(changes) : undo(changes, iMayRemoveFolder ? iPath : fs::path());
        if (!failures.empty())
            return "an earlier extraction into " + destination.string() + " that was interrupted cannot be " +
                   (committed ? "completed: " : "undone: ") + failures + "the journal " + iPath.string() +
                   " keeps what is left to do, for the next extraction there to try again (remove it to give that up)";
        LOG_INFO("extractFile: %s the extraction into %s that was interrupted (%llu changes)",
                 committed ? "completed" : "undid", destination.string().c_str(),
                 static_cast<unsigned long long>(changes.size()));
        return {};
    }
}

cExtractionJournal::~cExtractionJournal()
{
    if (!fChanges.empty() || fJournal.isOpen())
        rollBack();
}

std::string cExtractionJournal::recoverInterrupted(const fs::path& iDestination, bool iWait)
{
    const fs::path path = iDestination / kFileName;
    if (!isThere(path))
        return {};
    QVR::OS::cFileHandle held;
    std::string error;
    switch (takeJournal(path, false, iWait, held, error))
    {
    case eTaken_held:
        break;
    case eTaken_none:
    case eTaken_busy:
        return {};
    case eTaken_refused:
        return error;
    }
    if (std::string failed = recoverJournal(path, held, true); !failed.empty())
        return failed;
    QVR::OS::removeFile(path.string());
    return {};
}

std::string cExtractionJournal::record(const tChange& iChange)
{
    fChanges.push_back(iChange);
    if (!fJournal.isOpen())
        return {};
    const std::string line = lineOf(fDestination, iChange);
    // A journal never grows past what its reader takes: such an archive is refused here instead.
    if (fJournalBytes + line.size() > kMaxBytes)
        return "the extraction makes more changes than its journal " + fJournalPath.string() + " holds (" +
               std::to_string(kMaxBytes) + " bytes)";
    if (const int error = QVR::OS::writeAll(fJournal, line.data(), line.size()))
        return "Failed to write the extraction journal " + fJournalPath.string() + ": " + QVR::OS::errorText(error);
    fJournalBytes += line.size();
    return {};
}

std::string cExtractionJournal::makeFolders(const fs::path& iFolder)
{
    std::vector<fs::path> missing;
    boost::system::error_code error;
    for (fs::path folder = iFolder; !folder.empty() && !fs::exists(fs::symlink_status(folder, error));
         folder = folder.parent_path())
    {
        missing.push_back(folder);
        if (!folder.has_parent_path() || folder.parent_path() == folder)
            break;
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder)
    {
        // False without an error for an element like "." that names a folder already there.
        const bool made = fs::create_directory(*folder, error);
        if (error)
            return "Failed to create target folder: " + folder->string() + ": " + error.message();
        if (made)
            if (std::string failed = record({eChange_madeFolder, *folder, {}, {}}); !failed.empty())
                return failed;
    }
    if (!fs::is_directory(iFolder, error))
        return "Failed to create target folder: " + iFolder.string() + ": " +
               (error ? error.message() : std::string("a file is in the way"));
    return {};
}

std::string cExtractionJournal::begin(const fs::path& iDestination)
{
    const fs::path path = iDestination / kFileName;
    QVR::OS::cFileHandle journal;
    std::string error;
    if (takeJournal(path, true, true, journal, error) != eTaken_held)
        return error;
    if (std::string failed = recoverJournal(path, journal, false); !failed.empty())
        return failed;
    std::string lines;
    for (const tChange& change : fChanges)
        lines += lineOf(iDestination, change);
    int written = QVR::OS::truncateTo(journal, 0);
    if (written == 0)
        written = QVR::OS::writeAll(journal, lines.data(), lines.size());
    if (written == 0)
        written = QVR::OS::syncFile(journal);
    if (written != 0)
    {
        QVR::OS::removeFile(path.string());
        return "Failed to write the extraction journal " + path.string() + ": " + QVR::OS::errorText(written);
    }
    fDestination = iDestination;
    fJournalPath = path;
    fJournal = std::move(journal);
    fJournalBytes = lines.size();
    return {};
}

std::string cExtractionJournal::uniqueSuffix()
{
    // The random part of a temporary name: unique among the names of one folder.
    return QVR::makeAtomicTempPath(std::filesystem::path("x")).filename().string().substr(sizeof "TAVRIN-TEMP-" - 1);
}

bool cExtractionJournal::isJournal(const fs::path& iPath) const
{
    return fJournal.isOpen() && QVR::OS::namesOpenFile(iPath.string(), fJournal);
}

std::string cExtractionJournal::noteFile(const fs::path& iTarget, std::string& oTemp)
{
    const std::filesystem::path target(iTarget.string());
    oTemp = QVR::makeAtomicTempPath(target).string();
    if (!isThere(iTarget))
        return record({eChange_addedFile, iTarget, oTemp, {}});
    // Whatever is there (a file, a link, a folder) is kept aside until commit, under a name that
    // is none of the temporary files a sweep clears.
    const std::string aside = (target.parent_path() / (kAsidePrefix + uniqueSuffix())).string();
    return record({eChange_replacedFile, iTarget, oTemp, aside});
}

std::string cExtractionJournal::placeFile(const std::string& iTemp, const fs::path& iTarget)
{
    if (fChanges.empty() || fChanges.back().fPath != iTarget || fChanges.back().fTemp != iTemp)
        return "Failed to write to target file: " + iTarget.string() + ": it was not noted in the journal";
    const tChange& noted = fChanges.back();
    boost::system::error_code error;
    if (noted.fKind == eChange_replacedFile)
    {
        // A second name for the old file keeps it whole while the new one takes its place
        // atomically; a folder, or a file system without hard links, gets it renamed aside instead.
        if (typeOf(iTarget) != fs::directory_file)
            fs::create_hard_link(iTarget, noted.fAside, error);
        if (error || typeOf(iTarget) == fs::directory_file)
            if (const int failed = QVR::OS::renameReplacing(iTarget.string(), noted.fAside))
                return "Failed to write to target file: " + iTarget.string() + ": " + QVR::OS::errorText(failed);
    }
    if (const int failed = QVR::OS::renameReplacing(iTemp, iTarget.string()))
    {
        // The old file is still at the target (or renamed aside): the rollback puts it back and
        // clears the aside.
        return "Failed to write to target file: " + iTarget.string() + ": " + QVR::OS::errorText(failed);
    }
    return {};
}

void cExtractionJournal::closeJournal()
{
    QVR::OS::closeFile(fJournal);
    fJournalPath.clear();
    fDestination.clear();
    fJournalBytes = 0;
}

void cExtractionJournal::commit()
{
    if (fJournal.isOpen())
    {
        // Once this line is down, an interruption completes the extraction instead of undoing it.
        static const char kCommitted[] = "C\n";
        int error = QVR::OS::writeAll(fJournal, kCommitted, sizeof kCommitted - 1);
        if (error == 0)
            error = QVR::OS::syncFile(fJournal);
        if (error != 0)
            LOG_ERROR("extractFile: cannot note the end of the extraction in %s: %s", fJournalPath.string().c_str(),
                      QVR::OS::errorText(error).c_str());
    }
    const std::string failures = complete(fChanges);
    if (!failures.empty())
        LOG_ERROR("extractFile: after the extraction: %s", failures.c_str());
    if (fJournal.isOpen() && failures.empty())
        QVR::OS::removeFile(fJournalPath.string());
    fChanges.clear();
    closeJournal();
}

void cExtractionJournal::rollBack()
{
    const std::string failures = undo(fChanges, fJournalPath);
    if (!failures.empty())
        LOG_ERROR("extractFile: could not undo the extraction: %s; the journal %s keeps what is left to undo, for "
                  "the next extraction there to try again (remove it to give that up)",
                  failures.c_str(), fJournalPath.string().c_str());
    // What could not be undone stays journalled, for the next extraction to try again.
    if (fJournal.isOpen() && failures.empty())
        QVR::OS::removeFile(fJournalPath.string());
    fChanges.clear();
    closeJournal();
}
