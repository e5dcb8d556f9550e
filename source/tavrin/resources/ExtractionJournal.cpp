#include "ExtractionJournal.h"

#include "platform/common/EnvironmentLimits.h"
#include "platform/common/FileUtils.h"
#include "platform/common/LogUtils.h"
#include "platform/os/FileIdentity.h"
#include "platform/os/SystemError.h"

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <unordered_set>
#include <utility>

namespace fs = boost::filesystem;
using QVR::OS::cFolderHandle;
using QVR::OS::tEntryStatus;

const char* const cExtractionJournal::kFileName = "TAVRIN-EXTRACTION-JOURNAL";
const uint64_t cExtractionJournal::kMaxBytes = 64ull << 20;
const size_t cExtractionJournal::kMaxSetAside = 3;
const int cExtractionJournal::kWaitSeconds = 60;

namespace
{
    const char kAsidePrefix[] = "TAVRIN-ASIDE-";
    const char kSetAsideMark[] = "-SET-ASIDE-";

    std::function<void(const std::string&)>& beforeActing()
    {
        static std::function<void(const std::string&)> sHook;
        return sHook;
    }

    void announceActing(const char* iWhat)
    {
        if (beforeActing())
            beforeActing()(iWhat);
    }

    // One line per change, written before the change is made: "F <folder>" after a folder was
    // made, "A <target> <temp>" before a new file, "R <target> <temp> <aside>" before a file that
    // replaces what is there, and "C" once the extraction is complete. Targets and folders are
    // relative to the journal's folder ("." is that folder, ".." elements alone the folders above
    // it that the extraction made for it); temp and aside are file names beside the target. Fields
    // are separated by tabs, with "%", tab and line ends written as %25, %09, %0A and %0D. A line
    // cut short by a kill is no record: its change had not begun. Earlier versions wrote full
    // paths; a journal of theirs whose paths all lie inside its folder is read as the same places.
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

    int hexValue(char iDigit)
    {
        return std::isdigit(static_cast<unsigned char>(iDigit)) ? iDigit - '0'
                                                                 : std::tolower(static_cast<unsigned char>(iDigit)) - 'a' + 10;
    }

    std::string unescape(const std::string& iText)
    {
        std::string out;
        for (size_t i = 0; i < iText.size(); ++i)
        {
            if (iText[i] == '%' && i + 2 < iText.size() && std::isxdigit(static_cast<unsigned char>(iText[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(iText[i + 2])))
            {
                out += static_cast<char>(hexValue(iText[i + 1]) * 16 + hexValue(iText[i + 2]));
                i += 2;
            }
            else
                out += iText[i];
        }
        return out;
    }

    std::vector<std::string> split(const std::string& iText, char iSeparator)
    {
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;)
        {
            const size_t end = iText.find(iSeparator, start);
            parts.push_back(iText.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos)
                return parts;
            start = end + 1;
        }
    }

    // The number of elements when iText is ".." elements alone (folders above the destination), else 0.
    size_t upsOf(const std::string& iText)
    {
        size_t ups = 0;
        for (const std::string& element : split(iText, '/'))
        {
            if (element != "..")
                return 0;
            ++ups;
        }
        return ups;
    }

    // The folder iUps levels above iDestination; false when there is none.
    bool aboveOf(const fs::path& iDestination, size_t iUps, fs::path& oFolder)
    {
        fs::path above = iDestination;
        for (size_t up = 0; up < iUps; ++up)
        {
            if (!above.has_parent_path() || above.parent_path() == above)
                return false;
            above = above.parent_path();
        }
        oFolder = above;
        return true;
    }

    // iPath (the destination or a folder above it) as the journal writes it.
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

    // The full path of a journalled place, for texts.
    std::string shownBelow(const fs::path& iDestination, const std::string& iPlace)
    {
        if (iPlace.empty() || iPlace == ".")
            return iDestination.string();
        fs::path above;
        if (const size_t ups = upsOf(iPlace); ups > 0 && aboveOf(iDestination, ups, above))
            return above.string();
        return (iDestination / iPlace).string();
    }

    std::string lineOf(const cExtractionJournal::tChange& iChange)
    {
        const std::string path = escape(iChange.fPath);
        switch (iChange.fKind)
        {
        case cExtractionJournal::eChange_madeFolder:
            return "F\t" + path + "\n";
        case cExtractionJournal::eChange_addedFile:
            return "A\t" + path + "\t" + escape(iChange.fTemp) + "\n";
        case cExtractionJournal::eChange_replacedFile:
            break;
        }
        return "R\t" + path + "\t" + escape(iChange.fTemp) + "\t" + escape(iChange.fAside) + "\n";
    }

    std::string notAPlace(const fs::path& iDestination, const std::string& iText)
    {
        return "names " + iText + ", which is not a place inside " + iDestination.string();
    }

    // The place below iDestination a journalled path names ("a/b"), or why it names none: plain
    // names only. A full path inside iDestination (as earlier versions wrote) names the same place.
    std::string placeBelow(const fs::path& iDestination, const std::string& iText, std::string& oPlace)
    {
        std::string text = iText;
        if (!text.empty() && text[0] == '/')
        {
            const std::string prefix = iDestination.string() + "/";
            if (text.compare(0, prefix.size(), prefix) != 0)
                return notAPlace(iDestination, iText);
            text.erase(0, prefix.size());
        }
        for (const std::string& element : split(text, '/'))
            if (element.empty() || element == "." || element == ".." || element.find('\0') != std::string::npos)
                return notAPlace(iDestination, iText);
        oPlace = text;
        return {};
    }

    // A folder line may also name the destination itself or the folders above it.
    std::string folderOf(const fs::path& iDestination, const std::string& iText, std::string& oPlace)
    {
        if (iText == "." || iText == iDestination.string())
        {
            oPlace = ".";
            return {};
        }
        fs::path above;
        if (const size_t ups = upsOf(iText); ups > 0)
        {
            if (!aboveOf(iDestination, ups, above))
                return notAPlace(iDestination, iText);
            oPlace = iText;
            return {};
        }
        if (!iText.empty() && iText[0] == '/')
        {
            std::string ups;
            for (fs::path folder = iDestination.parent_path(); !folder.empty(); folder = folder.parent_path())
            {
                ups += ups.empty() ? ".." : "/..";
                if (folder.string() == iText)
                {
                    oPlace = ups;
                    return {};
                }
                if (folder == folder.parent_path())
                    break;
            }
        }
        return placeBelow(iDestination, iText, oPlace);
    }

    // The name of the sibling file iName of iPlace, when it is a name the journal gives such
    // files (as a full path beside the target, as earlier versions wrote, too).
    std::string siblingOf(const fs::path& iDestination, const std::string& iPlace, const std::string& iName, bool iAside,
                          std::string& oName)
    {
        std::string name = iName;
        if (!name.empty() && name[0] == '/')
        {
            const size_t slash = iPlace.rfind('/');
            const std::string prefix =
                shownBelow(iDestination, slash == std::string::npos ? "." : iPlace.substr(0, slash)) + "/";
            if (name.compare(0, prefix.size(), prefix) == 0)
                name.erase(0, prefix.size());
        }
        const bool known = iAside ? name.size() > sizeof kAsidePrefix - 1 &&
                                        name.compare(0, sizeof kAsidePrefix - 1, kAsidePrefix) == 0 &&
                                        name.find('/') == std::string::npos && name.find('\0') == std::string::npos
                                  : QVR::isAtomicTempName(name);
        if (!known)
            return "names " + iName + " beside " + shownBelow(iDestination, iPlace) +
                   ", which is no name it gives its own files";
        oName = name;
        return {};
    }

    // The changes the journal iContent records in iDestination, or why it is none this program
    // wrote there. A kill can cut the last line short; every whole line must be a record.
    std::string parse(const fs::path& iDestination, const std::string& iContent,
                      std::vector<cExtractionJournal::tChange>& oChanges, bool& oCommitted)
    {
        oCommitted = false;
        oChanges.reserve(static_cast<size_t>(std::count(iContent.begin(), iContent.end(), '\n')));
        size_t start = 0;
        for (size_t end; (end = iContent.find('\n', start)) != std::string::npos; start = end + 1)
        {
            std::vector<std::string> fields = split(iContent.substr(start, end - start), '\t');
            for (std::string& field : fields)
                field = unescape(field);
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
                refusal = placeBelow(iDestination, fields[1], change.fPath);
                if (refusal.empty())
                    refusal = siblingOf(iDestination, change.fPath, fields[2], false, change.fTemp);
                if (refusal.empty() && fields.size() == 4)
                    refusal = siblingOf(iDestination, change.fPath, fields[3], true, change.fAside);
            }
            else
                refusal = "holds a line that is no record an extraction writes";
            if (!refusal.empty())
                return refusal;
            oChanges.push_back(std::move(change));
        }
        return {};
    }

    bool isBelow(const cExtractionJournal::tChange& iChange)
    {
        return iChange.fPath != "." && upsOf(iChange.fPath) == 0;
    }

    bool isGone(int iError) { return iError == ENOENT || iError == ENOTDIR; }

    std::string reasonOf(int iError)
    {
        return iError == ELOOP ? std::string("a link is on the way to it") : QVR::OS::errorText(iError);
    }

    // The folders of places below the destination, opened from it without following links. The
    // last few are kept: neighbouring lines mostly name places in a few folders.
    class cPlaces
    {
    public:
        cPlaces(const cFolderHandle& iDestination, const fs::path& iShownAs)
            : fDestination(iDestination), fShownAs(iShownAs)
        {
        }

        // The folder that holds the place's last element, and that element: 0, or the errno of
        // the way there (ENOENT or ENOTDIR: the folder is gone; ELOOP: a link is on the way).
        int parentOf(const std::string& iPlace, const cFolderHandle*& oFolder, std::string& oName)
        {
            const size_t slash = iPlace.rfind('/');
            oName = slash == std::string::npos ? iPlace : iPlace.substr(slash + 1);
            oFolder = &fDestination;
            if (!fDestination.isOpen())
                return ENOENT;
            if (slash == std::string::npos)
                return 0;
            for (tKept& kept : fKept)
                if (kept.fUsed != 0 && kept.fText.size() == slash && iPlace.compare(0, slash, kept.fText) == 0)
                {
                    kept.fUsed = ++fUses;
                    oFolder = &kept.fFolder;
                    return kept.fError;
                }
            tKept& oldest = *std::min_element(fKept, fKept + kKept,
                                              [](const tKept& iA, const tKept& iB) { return iA.fUsed < iB.fUsed; });
            oldest.fText = iPlace.substr(0, slash);
            oldest.fFolder = cFolderHandle();
            oldest.fError = fDestination.openBelow(oldest.fText, oldest.fFolder);
            oldest.fUsed = ++fUses;
            oFolder = &oldest.fFolder;
            return oldest.fError;
        }

        const cFolderHandle& destination() const { return fDestination; }
        const fs::path& shownAs() const { return fShownAs; }
        std::string shown(const std::string& iPlace) const { return shownBelow(fShownAs, iPlace); }
        // The full path of the file iName beside the place.
        std::string shownBeside(const std::string& iPlace, const std::string& iName) const
        {
            const size_t slash = iPlace.rfind('/');
            return shownBelow(fShownAs, slash == std::string::npos ? "." : iPlace.substr(0, slash)) + "/" + iName;
        }

    private:
        static const size_t kKept = 16;
        struct tKept
        {
            std::string fText;
            cFolderHandle fFolder;
            int fError = 0;
            uint64_t fUsed = 0;  // 0: never
        };
        const cFolderHandle& fDestination;
        const fs::path fShownAs;
        tKept fKept[kKept];
        uint64_t fUses = 0;
    };

    // Every place below the destination must be reached without a link: a journal that leads
    // through one is acted on nowhere. Each folder is judged once.
    std::string judge(cPlaces& ioPlaces, const std::vector<cExtractionJournal::tChange>& iChanges)
    {
        std::unordered_set<std::string> judged;
        for (const cExtractionJournal::tChange& change : iChanges)
        {
            const size_t slash = change.fPath.rfind('/');
            if (!isBelow(change) || slash == std::string::npos || !judged.insert(change.fPath.substr(0, slash)).second)
                continue;
            const cFolderHandle* folder = nullptr;
            std::string name;
            const int error = ioPlaces.parentOf(change.fPath, folder, name);
            if (error == ELOOP)
                return "names " + change.fPath + ", which leads through a link inside " + ioPlaces.shownAs().string();
            if (error == ENAMETOOLONG)
                return notAPlace(ioPlaces.shownAs(), change.fPath);
        }
        return {};
    }

    void noteFailure(std::string& ioFailures, const char* iWhat, const std::string& iShown, int iError)
    {
        ioFailures += std::string(iWhat) + " " + iShown + ": " + reasonOf(iError) + "; ";
    }

    // Removes what has the name in the folder unless it is a folder (a file that was added is
    // gone when a folder took its place since).
    // True when something was removed.
    bool removeFileIfThere(const cPlaces& iPlaces, const cFolderHandle& iFolder, const std::string& iPlace,
                           const std::string& iName, std::string& ioFailures)
    {
        // A folder is never removed so: it answers EISDIR.
        const int error = iFolder.removeFile(iName);
        if (error != 0 && error != ENOENT && error != EISDIR)
            noteFailure(ioFailures, "cannot remove", iPlaces.shownBeside(iPlace, iName), error);
        return error == 0;
    }

    bool isEmptyFolderError(int iError)
    {
        return iError == 0 || iError == ENOENT || iError == ENOTDIR || iError == ENOTEMPTY || iError == EEXIST;
    }

    // The destination goes when the extraction made it and it is empty (a journal iHeld alone
    // in it goes first), removed by its name in its parent while that still names the held folder.
    void removeDestinationIfEmpty(const cPlaces& iPlaces, const QVR::OS::cFileHandle* iHeld, std::string& ioFailures)
    {
        const cFolderHandle& destination = iPlaces.destination();
        if (!destination.isOpen())
            return;
        std::vector<std::string> names;
        if (iHeld != nullptr && destination.listNames(names) == 0 && names.size() == 1 &&
            names[0] == cExtractionJournal::kFileName && destination.namesOpenFile(names[0], *iHeld))
            destination.removeFile(names[0]);
        bool empty = false;
        if (destination.isEmpty(empty) != 0 || !empty)
            return;
        const fs::path& shownAs = iPlaces.shownAs();
        cFolderHandle parent;
        tEntryStatus named, held;
        if (cFolderHandle::open(shownAs.parent_path().string(), parent) != 0 ||
            parent.statusOf(shownAs.filename().string(), named) != 0 || destination.status(held) != 0 ||
            named.fDevice != held.fDevice || named.fInode != held.fInode)
            return;
        if (const int error = parent.removeEmptyFolder(shownAs.filename().string()); !isEmptyFolderError(error))
            noteFailure(ioFailures, "cannot remove", shownAs.string(), error);
    }

    // A folder above the destination that the extraction made goes when it is empty.
    void removeAboveIfEmpty(const cPlaces& iPlaces, const std::string& iPlace, std::string& ioFailures)
    {
        fs::path folder;
        if (!aboveOf(iPlaces.shownAs(), upsOf(iPlace), folder) || folder == folder.parent_path())
            return;
        cFolderHandle parent;
        if (cFolderHandle::open(folder.parent_path().string(), parent) != 0)
            return;
        if (const int error = parent.removeEmptyFolder(folder.filename().string()); !isEmptyFolderError(error))
            noteFailure(ioFailures, "cannot remove", folder.string(), error);
    }

    // Puts the destination back, newest change first; a step already undone counts as done. What
    // could not be undone is in the result. A folder the extraction made that holds nothing but
    // the journal iHeld goes with it.
    std::string undo(cPlaces& ioPlaces, const std::vector<cExtractionJournal::tChange>& iChanges,
                     const QVR::OS::cFileHandle* iHeld)
    {
        std::string failures;
        bool destinationTried = false;
        for (auto change = iChanges.rbegin(); change != iChanges.rend(); ++change)
        {
            if (!isBelow(*change))
            {
                if (change->fPath != ".")
                    removeAboveIfEmpty(ioPlaces, change->fPath, failures);
                else if (!destinationTried)
                    removeDestinationIfEmpty(ioPlaces, iHeld, failures);
                destinationTried = destinationTried || change->fPath == ".";
                continue;
            }
            const cFolderHandle* folder = nullptr;
            std::string name;
            if (const int error = ioPlaces.parentOf(change->fPath, folder, name))
            {
                // A folder gone (or no folder any more) holds nothing to undo.
                if (!isGone(error))
                    noteFailure(failures, change->fKind == cExtractionJournal::eChange_replacedFile ? "cannot put"
                                                                                                     : "cannot remove",
                                ioPlaces.shown(change->fPath), error);
                continue;
            }
            const auto shown = [&] { return ioPlaces.shown(change->fPath); };
            switch (change->fKind)
            {
            case cExtractionJournal::eChange_madeFolder:
                // Only when empty: nothing but what was extracted was in it.
                if (const int error = folder->removeEmptyFolder(name); !isEmptyFolderError(error))
                    noteFailure(failures, "cannot remove", shown(), error);
                break;
            case cExtractionJournal::eChange_addedFile:
            {
                // A temporary file still there was never placed; without one, the target was.
                const int temp = folder->removeFile(change->fTemp);
                if (temp == ENOENT)
                    removeFileIfThere(ioPlaces, *folder, change->fPath, name, failures);
                else if (temp != 0 && temp != EISDIR)
                    noteFailure(failures, "cannot remove", ioPlaces.shownBeside(change->fPath, change->fTemp), temp);
                break;
            }
            case cExtractionJournal::eChange_replacedFile:
            {
                removeFileIfThere(ioPlaces, *folder, change->fPath, change->fTemp, failures);
                // What was there waits aside from the moment its place is taken; without it, it
                // never left. An aside that is still a second name of the target (the new file never
                // took its place) just goes: a rename between two names of one file does nothing.
                tEntryStatus aside, target;
                if (const int error = folder->statusOf(change->fAside, aside))
                {
                    noteFailure(failures, "cannot put", shown() + " back", error);
                    break;
                }
                if (aside.fKind == QVR::OS::eEntryKind_none)
                    break;
                if (aside.fKind != QVR::OS::eEntryKind_folder && folder->statusOf(name, target) == 0 &&
                    target.fKind != QVR::OS::eEntryKind_none && target.fDevice == aside.fDevice &&
                    target.fInode == aside.fInode)
                {
                    removeFileIfThere(ioPlaces, *folder, change->fPath, change->fAside, failures);
                    break;
                }
                // A folder cannot be renamed over the file that took its place: that file goes first.
                if (aside.fKind == QVR::OS::eEntryKind_folder)
                    removeFileIfThere(ioPlaces, *folder, change->fPath, name, failures);
                if (const int error = folder->rename(change->fAside, *folder, name))
                    noteFailure(failures, "cannot put", shown() + " back", error);
                break;
            }
            }
        }
        return failures;
    }

    // The extraction was complete: only what was kept aside (and any temporary file) goes. A
    // folder kept aside goes only while empty: what someone put in it since stays.
    std::string complete(cPlaces& ioPlaces, const std::vector<cExtractionJournal::tChange>& iChanges)
    {
        std::string failures;
        for (const cExtractionJournal::tChange& change : iChanges)
        {
            if (change.fKind == cExtractionJournal::eChange_madeFolder)
                continue;
            const cFolderHandle* folder = nullptr;
            std::string name;
            if (const int error = ioPlaces.parentOf(change.fPath, folder, name))
            {
                if (!isGone(error))
                    noteFailure(failures, "cannot remove", ioPlaces.shown(change.fPath), error);
                continue;
            }
            removeFileIfThere(ioPlaces, *folder, change.fPath, change.fTemp, failures);
            if (change.fAside.empty())
                continue;
            if (removeFileIfThere(ioPlaces, *folder, change.fPath, change.fAside, failures))
                continue;
            const int error = folder->removeEmptyFolder(change.fAside);
            if (error == ENOTEMPTY || error == EEXIST)
                LOG_ERROR("extractFile: the folder that %s replaced is kept as %s: it is not empty",
                          ioPlaces.shown(change.fPath).c_str(),
                          ioPlaces.shownBeside(change.fPath, change.fAside).c_str());
            else if (error != 0 && error != ENOENT && error != ENOTDIR)
                noteFailure(failures, "cannot remove", ioPlaces.shownBeside(change.fPath, change.fAside), error);
        }
        return failures;
    }

    // A destination keeps the last few journals set aside; older ones (by the time they were set
    // aside, which renaming them records) go. Folders of such names, and what other users own, are
    // left alone.
    void keepFewSetAside(const cFolderHandle& iFolder, const fs::path& iShownAs)
    {
        const std::string prefix = std::string(cExtractionJournal::kFileName) + kSetAsideMark;
        std::vector<std::string> names;
        if (iFolder.listNames(names) != 0)
            return;
        std::vector<std::pair<int64_t, std::string>> setAside;
        for (const std::string& name : names)
        {
            tEntryStatus status;
            if (name.compare(0, prefix.size(), prefix) == 0 && iFolder.statusOf(name, status) == 0 &&
                status.fKind != QVR::OS::eEntryKind_none && status.fKind != QVR::OS::eEntryKind_folder &&
                status.fOwner == QVR::OS::effectiveUserId())
                setAside.emplace_back(status.fChangeNanoseconds, name);
        }
        if (setAside.size() <= cExtractionJournal::kMaxSetAside)
            return;
        std::sort(setAside.begin(), setAside.end());
        for (size_t i = 0; i + cExtractionJournal::kMaxSetAside < setAside.size(); ++i)
            if (iFolder.removeFile(setAside[i].second) == 0)
                LOG_INFO("extractFile: removed the extraction journal set aside as %s, one of more than %zu",
                         (iShownAs / setAside[i].second).string().c_str(), cExtractionJournal::kMaxSetAside);
    }

    // Moves a journal that is not to be acted on out of the way, so that the destination is not
    // blocked by it, and says why and where it went.
    std::string setAside(const cFolderHandle& iFolder, const fs::path& iShownAs, const std::string& iReason)
    {
        const std::string name = std::string(cExtractionJournal::kFileName) + kSetAsideMark + cExtractionJournal::uniqueSuffix();
        const std::string aside = (iShownAs / name).string();
        std::string text = "the extraction journal " + (iShownAs / cExtractionJournal::kFileName).string() + " " + iReason;
        int failed = iFolder.renameWithoutReplacing(cExtractionJournal::kFileName, iFolder, name);
        // A file system that cannot refuse to replace: the random name is free anyway.
        if (failed == EINVAL)
            failed = iFolder.rename(cExtractionJournal::kFileName, iFolder, name);
        if (failed != 0)
            return text + ", and it cannot be set aside (" + QVR::OS::errorText(failed) +
                   "): nothing it names was done; remove it to extract there";
        LOG_ERROR("extractFile: %s; it was set aside as %s", text.c_str(), aside.c_str());
        keepFewSetAside(iFolder, iShownAs);
        return text + "; it was set aside as " + aside + " and nothing it names was done";
    }

    enum eTaken
    {
        eTaken_held,     // oHandle holds the journal's lock
        eTaken_none,     // there is no journal
        eTaken_busy,     // another extraction holds it (only without waiting)
        eTaken_refused,  // oError says why (a refused journal of this user's is set aside)
    };

    // How long an extraction waits for another one into its destination to end.
    int waitBoundSeconds()
    {
        return QVR::limitFromEnvironment("QVR_EXTRACTION_WAIT_SECONDS", cExtractionJournal::kWaitSeconds);
    }

    // Opens the journal file, never through a link and never waiting on something that is no
    // file, and takes its flock, which an extraction holds while it runs (with iWait for a bounded
    // time, which the log tells first). The lock may come after that extraction removed the
    // file; then the file is opened anew. Whatever another user owns at the journal's name is
    // neither read, nor moved, nor waited for: only this user's extractions write journals here.
    eTaken takeJournal(const cFolderHandle& iFolder, const fs::path& iShownAs, bool iCreate, bool iWait,
                       QVR::OS::cFileHandle& oHandle, std::string& oError)
    {
        const std::string shown = (iShownAs / cExtractionJournal::kFileName).string();
        const int waitSeconds = iWait ? waitBoundSeconds() : 0;
        std::chrono::steady_clock::time_point deadline;
        bool waiting = false;
        for (;;)
        {
            QVR::OS::cFileHandle handle;
            int error = iFolder.openFile(cExtractionJournal::kFileName, iCreate, handle);
            if (error == ENOENT && !iCreate)
                return eTaken_none;
            QVR::OS::tFileStatus status;
            if (error == 0)
                error = QVR::OS::getStatus(handle, status);
            bool ownerKnown = error == 0;
            unsigned owner = status.fOwner;
            tEntryStatus named;
            if (!ownerKnown && iFolder.statusOf(cExtractionJournal::kFileName, named) == 0 &&
                named.fKind != QVR::OS::eEntryKind_none)
            {
                ownerKnown = true;
                owner = named.fOwner;
            }
            if (ownerKnown && owner != QVR::OS::effectiveUserId())
                oError = "the extraction journal " + shown + " belongs to another user (user id " +
                         std::to_string(owner) + "): nothing it names was done and it was left as it is; it must " +
                         "be removed to extract there";
            else if (error == ELOOP)
                oError = setAside(iFolder, iShownAs, "is a symbolic link");
            else if (error == ENXIO || error == EISDIR || (error == 0 && !status.fIsRegularFile))
                oError = setAside(iFolder, iShownAs, "is no regular file");
            else if (error != 0)
                oError = "cannot open the extraction journal " + shown + ": " + QVR::OS::errorText(error);
            else if (status.fLinkCount > 1)
                oError = setAside(iFolder, iShownAs, "has other names than its own");
            if (!oError.empty())
                return eTaken_refused;
            int locked = QVR::OS::lockExclusive(handle, false);
            if (locked == EWOULDBLOCK && iWait)
            {
                if (!waiting)
                {
                    waiting = true;
                    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
                    LOG_INFO("extractFile: waiting up to %d seconds for the extraction journal %s, which another "
                             "extraction into %s holds",
                             waitSeconds, shown.c_str(), iShownAs.string().c_str());
                }
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                locked = QVR::OS::lockExclusiveWithin(handle, static_cast<int>(std::max<int64_t>(left.count(), 0)));
            }
            if (locked != 0)
            {
                if (locked == EWOULDBLOCK && !iWait)
                    return eTaken_busy;
                if (locked == EWOULDBLOCK)
                    oError = "the extraction journal " + shown + " stayed locked by another extraction into " +
                             iShownAs.string() + " for " + std::to_string(waitSeconds) +
                             " seconds: nothing was extracted; try again once that extraction has ended";
                else
                    oError = "cannot lock the extraction journal " + shown + ": " + QVR::OS::errorText(locked);
                return eTaken_refused;
            }
            if (iFolder.namesOpenFile(cExtractionJournal::kFileName, handle))
            {
                oHandle = std::move(handle);
                return eTaken_held;
            }
            tEntryStatus there;
            if (!iCreate && iFolder.statusOf(cExtractionJournal::kFileName, there) == 0 &&
                there.fKind == QVR::OS::eEntryKind_none)
                return eTaken_none;
        }
    }

    // Undoes or completes what the held journal iHeld in iFolder says; empty when nothing stays to
    // do. iMayRemoveFolder: a destination the interrupted extraction made goes with its journal
    // (not while a new extraction has begun in it).
    std::string recoverJournal(const cFolderHandle& iFolder, const fs::path& iShownAs, const QVR::OS::cFileHandle& iHeld,
                               bool iMayRemoveFolder)
    {
        const std::string path = (iShownAs / cExtractionJournal::kFileName).string();
        QVR::OS::tFileStatus status;
        if (const int error = QVR::OS::getStatus(iHeld, status))
            return "cannot read the extraction journal " + path + ": " + QVR::OS::errorText(error);
        if (status.fSize == 0)
            return {};
        if (status.fSize > cExtractionJournal::kMaxBytes)
            return setAside(iFolder, iShownAs,
                            "is larger than an extraction writes (" + std::to_string(status.fSize) + " bytes)");
        std::string content(static_cast<size_t>(status.fSize), '\0');
        size_t done = 0;
        if (const int error = QVR::OS::readAt(iHeld, 0, content.data(), content.size(), done))
            return "cannot read the extraction journal " + path + ": " + QVR::OS::errorText(error);
        content.resize(done);
        std::vector<cExtractionJournal::tChange> changes;
        bool committed = false;
        if (const std::string refusal = parse(iShownAs, content, changes, committed); !refusal.empty())
            return setAside(iFolder, iShownAs, refusal);
        content = std::string();
        {
            cPlaces judged(iFolder, iShownAs);
            if (const std::string refusal = judge(judged, changes); !refusal.empty())
                return setAside(iFolder, iShownAs, refusal);
        }
        announceActing("recovery");
        // Each step reaches its place anew when it acts: what changed since the judging leads
        // through no link either.
        cPlaces places(iFolder, iShownAs);
        const std::string failures =
            committed ? complete(places, changes) : undo(places, changes, iMayRemoveFolder ? &iHeld : nullptr);
        if (!failures.empty())
            return "an earlier extraction into " + iShownAs.string() + " that was interrupted cannot be " +
                   (committed ? "completed: " : "undone: ") + failures + "the journal " + path +
                   " keeps what is left to do, for the next extraction there to try again (remove it to give that up)";
        LOG_INFO("extractFile: %s the extraction into %s that was interrupted (%llu changes)",
                 committed ? "completed" : "undid", iShownAs.string().c_str(),
                 static_cast<unsigned long long>(changes.size()));
        return {};
    }

    std::string lastElementOf(const std::string& iPlace)
    {
        const size_t slash = iPlace.rfind('/');
        return slash == std::string::npos ? iPlace : iPlace.substr(slash + 1);
    }
}

cExtractionJournal::~cExtractionJournal()
{
    if (!fChanges.empty() || fJournal.isOpen())
        rollBack();
}

void cExtractionJournal::setBeforeActingForTesting(std::function<void(const std::string& iWhat)> iHook)
{
    beforeActing() = std::move(iHook);
}

std::string cExtractionJournal::recoverInterrupted(const fs::path& iDestination, bool iWait)
{
    cFolderHandle folder;
    if (const int error = cFolderHandle::open(iDestination.string(), folder))
        return isGone(error) ? std::string()
                             : "cannot open the extraction journal " + (iDestination / kFileName).string() + ": " +
                                   QVR::OS::errorText(error);
    return recoverInterrupted(folder, iDestination, iWait);
}

std::string cExtractionJournal::recoverInterrupted(const cFolderHandle& iDestination, const fs::path& iShownAs,
                                                   bool iWait)
{
    tEntryStatus status;
    if (const int error = iDestination.statusOf(kFileName, status))
        return "cannot open the extraction journal " + (iShownAs / kFileName).string() + ": " +
               QVR::OS::errorText(error);
    if (status.fKind == QVR::OS::eEntryKind_none)
        return {};
    QVR::OS::cFileHandle held;
    std::string error;
    switch (takeJournal(iDestination, iShownAs, false, iWait, held, error))
    {
    case eTaken_held:
        break;
    case eTaken_none:
    case eTaken_busy:
        return {};
    case eTaken_refused:
        return error;
    }
    if (std::string failed = recoverJournal(iDestination, iShownAs, held, true); !failed.empty())
        return failed;
    if (iDestination.namesOpenFile(kFileName, held))
        iDestination.removeFile(kFileName);
    return {};
}

std::string cExtractionJournal::record(const tChange& iChange)
{
    fChanges.push_back(iChange);
    if (!fJournal.isOpen())
        return {};
    const std::string line = lineOf(iChange);
    // A journal never grows past what its reader takes: such an archive is refused here instead.
    if (fJournalBytes + line.size() > kMaxBytes)
        return "the extraction makes more changes than its journal " + (fDestination / kFileName).string() +
               " holds (" + std::to_string(kMaxBytes) + " bytes)";
    if (const int error = QVR::OS::writeAll(fJournal, line.data(), line.size()))
        return failedWith(error, "Failed to write the extraction journal " + (fDestination / kFileName).string() +
                                     ": " + QVR::OS::errorText(error));
    fJournalBytes += line.size();
    return {};
}

std::string cExtractionJournal::makeFolders(const fs::path& iDestination)
{
    fDestination = iDestination;
    std::vector<fs::path> missing;
    boost::system::error_code error;
    for (fs::path folder = iDestination; !folder.empty() && !fs::exists(fs::symlink_status(folder, error));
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
            return failedWith(error.value(), "Failed to create target folder: " + folder->string() + ": " + error.message());
        if (made)
            if (std::string failed = record({eChange_madeFolder, relativeText(iDestination, *folder), {}, {}});
                !failed.empty())
                return failed;
    }
    if (!fs::is_directory(iDestination, error))
        return "Failed to create target folder: " + iDestination.string() + ": " +
               (error ? error.message() : std::string("a file is in the way"));
    return {};
}

std::string cExtractionJournal::begin(const fs::path& iDestination)
{
    fDestination = iDestination;
    const std::string path = (iDestination / kFileName).string();
    if (const int error = cFolderHandle::open(iDestination.string(), fFolder))
        return failedWith(error, "Failed to create target folder: " + iDestination.string() + ": " +
                                     QVR::OS::errorText(error));
    QVR::OS::cFileHandle journal;
    std::string error;
    if (takeJournal(fFolder, iDestination, true, true, journal, error) != eTaken_held)
        return error;
    if (std::string failed = recoverJournal(fFolder, iDestination, journal, false); !failed.empty())
        return failed;
    std::string lines;
    for (const tChange& change : fChanges)
        lines += lineOf(change);
    int written = QVR::OS::truncateTo(journal, 0);
    if (written == 0)
        written = QVR::OS::writeAll(journal, lines.data(), lines.size());
    if (written == 0)
        written = QVR::OS::syncFile(journal);
    if (written != 0)
    {
        if (fFolder.namesOpenFile(kFileName, journal))
            fFolder.removeFile(kFileName);
        return failedWith(written, "Failed to write the extraction journal " + path + ": " + QVR::OS::errorText(written));
    }
    fJournal = std::move(journal);
    fJournalBytes = lines.size();
    announceActing("extraction");
    return {};
}

std::string cExtractionJournal::makeFoldersBelow(const std::vector<std::string>& iElements, cFolderHandle& oFolder)
{
    std::string relative;
    for (const std::string& element : iElements)
        relative += (relative.empty() ? "" : "/") + element;
    const auto failure = [&](const std::string& iPlace, int iError) {
        return failedWith(iError, "Failed to create target folder: ") + shown(iPlace) + ": " +
               (iError == ENOTDIR ? std::string("a file is in the way")
                : iError == ELOOP ? std::string("a link is in the way")
                                  : QVR::OS::errorText(iError));
    };
    // Mostly the folders are there: one look-up. Else the walk makes what is missing, or names
    // the element in the way.
    if (fFolder.openBelow(relative, oFolder) == 0)
        return {};
    cFolderHandle current;
    std::string done;
    for (const std::string& element : iElements)
    {
        done += (done.empty() ? "" : "/") + element;
        const cFolderHandle& at = current.isOpen() ? current : fFolder;
        cFolderHandle next;
        int error = at.openBelow(element, next);
        if (error == ENOENT)
        {
            error = at.makeFolder(element);
            if (error == 0)
                if (std::string failed = record({eChange_madeFolder, done, {}, {}}); !failed.empty())
                    return failed;
            if (error == 0 || error == EEXIST)
                error = at.openBelow(element, next);
        }
        if (error != 0)
            return failure(done, error);
        current = std::move(next);
    }
    oFolder = std::move(current);
    return {};
}

std::string cExtractionJournal::uniqueSuffix()
{
    // The random part of a temporary name: unique among the names of one folder.
    return QVR::makeAtomicTempPath(std::filesystem::path("x")).filename().string().substr(sizeof "TAVRIN-TEMP-" - 1);
}

bool cExtractionJournal::isJournal(const cFolderHandle& iFolder, const std::string& iName) const
{
    return fJournal.isOpen() && iFolder.namesOpenFile(iName, fJournal);
}

std::string cExtractionJournal::shown(const std::string& iRelative) const
{
    return shownBelow(fDestination, iRelative);
}

std::string cExtractionJournal::noteFile(const cFolderHandle& iFolder, const std::string& iTarget, std::string& oTemp)
{
    const std::string name = lastElementOf(iTarget);
    oTemp = QVR::makeAtomicTempPath(std::filesystem::path(name)).filename().string();
    tEntryStatus status;
    if (const int error = iFolder.statusOf(name, status))
        return failedWith(error, "Failed to write to target file: " + shown(iTarget) + ": " + QVR::OS::errorText(error));
    if (status.fKind == QVR::OS::eEntryKind_none)
        return record({eChange_addedFile, iTarget, oTemp, {}});
    // Whatever is there (a file, a link, a folder) is kept aside until commit, under a name that
    // is none of the temporary files a sweep clears.
    return record({eChange_replacedFile, iTarget, oTemp, kAsidePrefix + uniqueSuffix()});
}

std::string cExtractionJournal::placeFile(const cFolderHandle& iFolder, const std::string& iTemp,
                                          const std::string& iTarget)
{
    const auto failure = [&](const std::string& iWhy, int iError = 0) {
        return failedWith(iError, "Failed to write to target file: " + shown(iTarget) + ": " + iWhy);
    };
    if (fChanges.empty() || fChanges.back().fPath != iTarget || fChanges.back().fTemp != iTemp)
        return failure("it was not noted in the journal");
    const tChange& noted = fChanges.back();
    const std::string name = lastElementOf(iTarget);
    if (noted.fKind == eChange_replacedFile)
    {
        tEntryStatus status;
        if (const int error = iFolder.statusOf(name, status))
            return failure(QVR::OS::errorText(error), error);
        if (status.fKind == QVR::OS::eEntryKind_folder)
        {
            // An archive never deletes a folder: only an empty one makes way for a file.
            cFolderHandle folder;
            bool empty = false;
            int error = iFolder.openBelow(name, folder);
            if (error == 0)
                error = folder.isEmpty(empty);
            if (error != 0)
                return failure(QVR::OS::errorText(error), error);
            if (!empty)
                return failure("a folder that is not empty is in the way");
            if (const int failed = iFolder.rename(name, iFolder, noted.fAside))
                return failure(QVR::OS::errorText(failed), failed);
        }
        // A second name for the old file keeps it whole while the new one takes its place
        // atomically; a file system without hard links gets it renamed aside instead.
        else if (status.fKind != QVR::OS::eEntryKind_none && iFolder.hardLink(name, noted.fAside) != 0)
            if (const int failed = iFolder.rename(name, iFolder, noted.fAside))
                return failure(QVR::OS::errorText(failed), failed);
    }
    // The old file is still at the target (or renamed aside) when this fails: the rollback puts
    // it back and clears the aside.
    if (const int failed = iFolder.rename(iTemp, iFolder, name))
    {
        // The file is whole under its temporary name in this very folder: what fails now is the
        // name, where the drive refuses it.
        if (!QVR::OS::isNameRefusal(failed))
            return failure(QVR::OS::errorText(failed), failed);
        const std::string refused = failure(std::string(QVR::OS::kNameRefusalText) + " (" +
                                            QVR::OS::errorText(failed) + ")");
        fFailureKind = QVR::OS::eFailureKind::refusedName;
        return refused;
    }
    return {};
}

std::string cExtractionJournal::failedWith(int iError, std::string iText)
{
    fFailureKind = QVR::OS::failureKindOfError(iError);
    return iText;
}

void cExtractionJournal::closeJournal()
{
    QVR::OS::closeFile(fJournal);
    fFolder = cFolderHandle();
    fDestination.clear();
    fJournalBytes = 0;
}

void cExtractionJournal::commit()
{
    const std::string path = (fDestination / kFileName).string();
    if (fJournal.isOpen())
    {
        // Once this line is down, an interruption completes the extraction instead of undoing it.
        static const char kCommitted[] = "C\n";
        int error = QVR::OS::writeAll(fJournal, kCommitted, sizeof kCommitted - 1);
        if (error == 0)
            error = QVR::OS::syncFile(fJournal);
        if (error != 0)
            LOG_ERROR("extractFile: cannot note the end of the extraction in %s: %s", path.c_str(),
                      QVR::OS::errorText(error).c_str());
    }
    cPlaces places(fFolder, fDestination);
    const std::string failures = complete(places, fChanges);
    if (!failures.empty())
        LOG_ERROR("extractFile: after the extraction: %s", failures.c_str());
    if (fJournal.isOpen() && failures.empty() && fFolder.namesOpenFile(kFileName, fJournal))
        fFolder.removeFile(kFileName);
    fChanges.clear();
    closeJournal();
}

void cExtractionJournal::rollBack()
{
    // Before the journal began only the destination and the folders above it were made.
    if (!fFolder.isOpen() && !fDestination.empty())
        cFolderHandle::open(fDestination.string(), fFolder);
    cPlaces places(fFolder, fDestination);
    const std::string failures = undo(places, fChanges, fJournal.isOpen() ? &fJournal : nullptr);
    if (!failures.empty())
        LOG_ERROR("extractFile: could not undo the extraction: %s; the journal %s keeps what is left to undo, for "
                  "the next extraction there to try again (remove it to give that up)",
                  failures.c_str(), (fDestination / kFileName).string().c_str());
    // What could not be undone stays journalled, for the next extraction to try again.
    if (fJournal.isOpen() && failures.empty() && fFolder.isOpen() && fFolder.namesOpenFile(kFileName, fJournal))
        fFolder.removeFile(kFileName);
    fChanges.clear();
    closeJournal();
}
