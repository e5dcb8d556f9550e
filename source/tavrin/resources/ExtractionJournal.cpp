#include "ExtractionJournal.h"

#include "platform/common/FileUtils.h"
#include "platform/common/LogUtils.h"
#include "platform/os/SystemError.h"

#include <boost/filesystem/operations.hpp>

#include <cctype>
#include <cerrno>

namespace fs = boost::filesystem;

const char* const cExtractionJournal::kFileName = "TAVRIN-EXTRACTION-JOURNAL";

namespace
{
    // One line per change, written before the change is made: "F <folder>" after a folder was
    // made, "A <target> <temp>" before a new file, "R <target> <temp> <aside>" before a file that
    // replaces one, and "C" once the extraction is complete. Fields are separated by tabs, with
    // "%", tab and line ends written as %25, %09, %0A and %0D. A line cut short by a kill is no
    // record: its change had not begun.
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

    std::string lineOf(const cExtractionJournal::tChange& iChange)
    {
        switch (iChange.fKind)
        {
        case cExtractionJournal::eChange_madeFolder:
            return "F\t" + escape(iChange.fPath.string()) + "\n";
        case cExtractionJournal::eChange_addedFile:
            return "A\t" + escape(iChange.fPath.string()) + "\t" + escape(iChange.fTemp) + "\n";
        case cExtractionJournal::eChange_replacedFile:
            break;
        }
        return "R\t" + escape(iChange.fPath.string()) + "\t" + escape(iChange.fTemp) + "\t" +
               escape(iChange.fAside) + "\n";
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

    // False when a whole line is no record this journal writes.
    bool parse(const std::string& iContent, std::vector<cExtractionJournal::tChange>& oChanges, bool& oCommitted)
    {
        oCommitted = false;
        size_t start = 0;
        for (size_t end; (end = iContent.find('\n', start)) != std::string::npos; start = end + 1)
        {
            const std::vector<std::string> fields = fieldsOf(iContent.substr(start, end - start));
            if (fields[0] == "C" && fields.size() == 1)
                oCommitted = true;
            else if (fields[0] == "F" && fields.size() == 2)
                oChanges.push_back({cExtractionJournal::eChange_madeFolder, fields[1], {}, {}});
            else if (fields[0] == "A" && fields.size() == 3)
                oChanges.push_back({cExtractionJournal::eChange_addedFile, fields[1], fields[2], {}});
            else if (fields[0] == "R" && fields.size() == 4)
                oChanges.push_back({cExtractionJournal::eChange_replacedFile, fields[1], fields[2], fields[3]});
            else
                return false;
        }
        return true;
    }

    bool isThere(const fs::path& iPath)
    {
        boost::system::error_code error;
        return fs::symlink_status(iPath, error).type() != fs::file_not_found && !error;
    }

    void removeIfThere(const fs::path& iPath, std::string& ioFailures)
    {
        boost::system::error_code error;
        fs::remove(iPath, error);
        if (error && isThere(iPath))
            ioFailures += "cannot remove " + iPath.string() + ": " + error.message() + "; ";
    }

    // Puts the destination back, newest change first. What could not be undone is in the result.
    // A folder the extraction made that holds nothing but the journal iJournal goes with it.
    std::string undo(const std::vector<cExtractionJournal::tChange>& iChanges, const fs::path& iJournal)
    {
        std::string failures;
        for (auto change = iChanges.rbegin(); change != iChanges.rend(); ++change)
        {
            switch (change->fKind)
            {
            case cExtractionJournal::eChange_madeFolder:
            {
                // Only when empty: nothing but what was extracted was in it.
                boost::system::error_code error;
                if (!iJournal.empty() && change->fPath == iJournal.parent_path() && isThere(iJournal) &&
                    std::distance(fs::directory_iterator(change->fPath, error), fs::directory_iterator()) == 1)
                    QVR::OS::removeFile(iJournal.string());
                if (fs::is_directory(change->fPath, error) && fs::is_empty(change->fPath, error))
                    fs::remove(change->fPath, error);
                if (error)
                    failures += "cannot remove " + change->fPath.string() + ": " + error.message() + "; ";
                break;
            }
            case cExtractionJournal::eChange_addedFile:
                // A temporary file still there was never placed; without one, the target was.
                if (isThere(change->fTemp))
                    removeIfThere(change->fTemp, failures);
                else
                    removeIfThere(change->fPath, failures);
                break;
            case cExtractionJournal::eChange_replacedFile:
                removeIfThere(change->fTemp, failures);
                // The old file waits aside from the moment its place is taken; without it, it never
                // left. An aside that is still a second name of the target (the new file never took
                // its place) just goes: a rename between two names of one file does nothing.
                if (isThere(change->fAside))
                {
                    boost::system::error_code error;
                    if (fs::equivalent(change->fAside, change->fPath, error) && !error)
                        removeIfThere(change->fAside, failures);
                    else if (const int failed = QVR::OS::renameReplacing(change->fAside, change->fPath.string()))
                        failures += "cannot put " + change->fPath.string() + " back: " + QVR::OS::errorText(failed) + "; ";
                }
                break;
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
            if (!change.fTemp.empty() && isThere(change.fTemp))
                removeIfThere(change.fTemp, failures);
            if (!change.fAside.empty() && isThere(change.fAside))
                removeIfThere(change.fAside, failures);
        }
        return failures;
    }

    // Opens the journal file and waits for its flock, which an extraction holds while it runs.
    // The lock may come after that extraction removed the file; then the file is opened anew.
    // ENOENT when iCreate is false and there is none.
    int takeJournal(const fs::path& iPath, bool iCreate, QVR::OS::cFileHandle& oHandle)
    {
        for (;;)
        {
            QVR::OS::cFileHandle handle;
            const int opened = iCreate ? QVR::OS::openForWriting(iPath.string(), true, handle)
                                       : QVR::OS::openForReading(iPath.string(), handle);
            if (opened != 0)
                return opened;
            if (const int locked = QVR::OS::lockExclusive(handle, true))
                return locked;
            if (QVR::OS::namesOpenFile(iPath.string(), handle))
            {
                oHandle = std::move(handle);
                return 0;
            }
        }
    }

    // Undoes or completes what the held journal at iPath says; empty when nothing stays to do.
    // iMayRemoveFolder: a destination the interrupted extraction made goes with its journal (not
    // while a new extraction has begun in it).
    std::string recoverJournal(const fs::path& iPath, bool iMayRemoveFolder)
    {
        QVR::OS::cFileHandle reader;
        std::string content;
        if (const int error = QVR::OS::openForReading(iPath.string(), reader))
            return "cannot read " + iPath.string() + ": " + QVR::OS::errorText(error);
        if (const int error = QVR::OS::readToEnd(reader, content))
            return "cannot read " + iPath.string() + ": " + QVR::OS::errorText(error);
        if (content.empty())
            return {};
        std::vector<cExtractionJournal::tChange> changes;
        bool committed = false;
        if (!parse(content, changes, committed))
            return "the journal " + iPath.string() + " is damaged";
        const std::string failures = committed ? complete(changes) : undo(changes, iMayRemoveFolder ? iPath : fs::path());
        if (!failures.empty())
            return failures;
        LOG_INFO("extractFile: %s the extraction into %s that was interrupted (%llu changes)",
                 committed ? "completed" : "undid", iPath.parent_path().string().c_str(),
                 static_cast<unsigned long long>(changes.size()));
        return {};
    }
}

cExtractionJournal::~cExtractionJournal()
{
    if (!fChanges.empty() || fJournal.isOpen())
        rollBack();
}

std::string cExtractionJournal::recoverInterrupted(const fs::path& iDestination)
{
    const fs::path path = iDestination / kFileName;
    if (!isThere(path))
        return {};
    QVR::OS::cFileHandle held;
    if (const int error = takeJournal(path, false, held))
        return error == ENOENT ? std::string() : "cannot open " + path.string() + ": " + QVR::OS::errorText(error);
    if (std::string failed = recoverJournal(path, true); !failed.empty())
        return "an earlier extraction into " + iDestination.string() + " that was interrupted cannot be undone: " +
               failed;
    QVR::OS::removeFile(path.string());
    return {};
}

std::string cExtractionJournal::record(const tChange& iChange)
{
    fChanges.push_back(iChange);
    if (!fJournal.isOpen())
        return {};
    const std::string line = lineOf(iChange);
    if (const int error = QVR::OS::writeAll(fJournal, line.data(), line.size()))
        return "Failed to write the extraction journal " + fJournalPath.string() + ": " + QVR::OS::errorText(error);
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
    fJournalPath = iDestination / kFileName;
    QVR::OS::cFileHandle journal;
    if (const int error = takeJournal(fJournalPath, true, journal))
        return "Failed to write the extraction journal " + fJournalPath.string() + ": " + QVR::OS::errorText(error);
    if (std::string failed = recoverJournal(fJournalPath, false); !failed.empty())
        return "an earlier extraction into " + iDestination.string() + " that was interrupted cannot be undone: " +
               failed;
    std::string lines;
    for (const tChange& change : fChanges)
        lines += lineOf(change);
    int error = QVR::OS::truncateTo(journal, 0);
    if (error == 0)
        error = QVR::OS::writeAll(journal, lines.data(), lines.size());
    if (error == 0)
        error = QVR::OS::syncFile(journal);
    if (error != 0)
    {
        QVR::OS::removeFile(fJournalPath.string());
        return "Failed to write the extraction journal " + fJournalPath.string() + ": " + QVR::OS::errorText(error);
    }
    fJournal = std::move(journal);
    return {};
}

std::string cExtractionJournal::noteFile(const fs::path& iTarget, std::string& oTemp)
{
    const std::filesystem::path target(iTarget.string());
    oTemp = QVR::makeAtomicTempPath(target).string();
    boost::system::error_code error;
    const fs::file_type type = fs::symlink_status(iTarget, error).type();
    if (type != fs::regular_file && type != fs::symlink_file)
        return record({eChange_addedFile, iTarget, oTemp, {}});
    // Not a name of the temporary files that a sweep clears: it holds the old file until commit.
    const std::string aside =
        (target.parent_path() / ("TAVRIN-ASIDE-" + QVR::makeAtomicTempPath(target).filename().string().substr(12)))
            .string();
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
        // atomically; a file system without hard links gets it renamed aside instead.
        fs::create_hard_link(iTarget, noted.fAside, error);
        if (error)
            if (const int failed = QVR::OS::renameReplacing(iTarget.string(), noted.fAside))
                return "Failed to write to target file: " + iTarget.string() + ": " + QVR::OS::errorText(failed);
    }
    if (const int failed = QVR::OS::renameReplacing(iTemp, iTarget.string()))
    {
        // The old file is still at the target (or renamed aside, when there were no hard links):
        // the rollback puts it back and clears the aside.
        return "Failed to write to target file: " + iTarget.string() + ": " + QVR::OS::errorText(failed);
    }
    return {};
}

void cExtractionJournal::closeJournal()
{
    QVR::OS::closeFile(fJournal);
    fJournalPath.clear();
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
        LOG_ERROR("extractFile: could not undo the extraction: %s", failures.c_str());
    // What could not be undone stays journalled, for the next extraction to try again.
    if (fJournal.isOpen() && failures.empty())
        QVR::OS::removeFile(fJournalPath.string());
    fChanges.clear();
    closeJournal();
}
