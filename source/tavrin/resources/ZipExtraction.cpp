// ZIP archives unpacked into a domain folder. Archives are outside input, so the whole archive is
// judged before anything is created or deleted: a file that is no complete archive (missing,
// truncated, a directory that holds fewer entries than the archive declares; counts, sizes and
// offsets are 64-bit where the archive has Zip64 records), an entry that names a place outside the
// target (absolute, "..", a drive), is a symbolic link, is packed other than stored or deflated,
// or leads through a link already inside the target refuses it, and so does a declared unpacked
// size the target's disk cannot hold. No entry may take the name of the extraction's journal, at
// any depth, and every entry has a name, without a NUL. While unpacking, an entry may not grow
// past the size it declared and must have the CRC-32 it declared, a file entry takes the place of
// a file, a link or an empty folder but never of a folder that holds anything, and every entry is
// unpacked through the held destination folder without following links (a folder swapped for a
// link meanwhile fails the entry); an entry that fails undoes the whole extraction. So does the
// next extraction into the destination (or the next process using its domain) when one was
// killed part-way: its journal is a file in the destination.

#include "ExtractionJournal.h"
#include "PendingExtractions.h"
#include "TavrinResources.h"
#include "ZipEntryContent.h"
#include "ZipEntryRecords.h"

#include "platform/common/Crc32.h"
#include "platform/common/Exceptions.h"
#include "platform/common/FileUtils.h"
#include "platform/common/FileWorkWatch.h"
#include "platform/common/KindedFailure.h"
#include "platform/common/StringUtils.h"
#include "platform/os/FileHoles.h"
#include "platform/os/FileSystem.h"
#include "platform/os/FolderHandle.h"
#include "platform/os/SystemError.h"

#include <boost/filesystem/operations.hpp>

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <strings.h>
#include <vector>

namespace fs = boost::filesystem;

namespace
{
    using QVR::OS::eFailureKind;

    const size_t kCopyBlockSize = 64 * 1024;

    // The name as the target and texts take it: the stored bytes read as UTF-8, a backslash as "/".
    std::string nameOf(const tZipEntryRecord& iEntry)
    {
        const std::string& stored = iEntry.fStoredName;
        return juce::String::fromUTF8(stored.data(), static_cast<int>(stored.size()))
            .replaceCharacter('\\', '/')
            .toStdString();
    }

    // The entry's time as MS-DOS keeps it (local, in two-second steps), in milliseconds.
    int64_t timeOf(const tZipEntryRecord& iEntry)
    {
        const int date = iEntry.fDosDate, time = iEntry.fDosTime;
        return juce::Time(1980 + (date >> 9), ((date >> 5) & 15) - 1, date & 31, time >> 11, (time >> 5) & 63,
                          (time & 31) << 1)
            .toMilliseconds();
    }

    // The name's elements, without empty and "." ones.
    std::vector<std::string> elementsOf(const std::string& iName)
    {
        std::vector<std::string> elements;
        size_t start = 0;
        while (start <= iName.size())
        {
            size_t end = iName.find('/', start);
            if (end == std::string::npos)
                end = iName.size();
            if (end > start && iName.compare(start, end - start, ".") != 0)
                elements.push_back(iName.substr(start, end - start));
            start = end + 1;
        }
        return elements;
    }

    // The journal's name in any case, and with the trailing dots and blanks that some file systems
    // drop from a name.
    bool spellsTheJournal(std::string iElement)
    {
        while (!iElement.empty() && (iElement.back() == '.' || iElement.back() == ' '))
            iElement.pop_back();
        return compareNoCase(iElement, cExtractionJournal::kFileName) == 0;
    }

    // The folder as one path without "." or ".." elements or a trailing separator ("." and ".."
    // are resolved by text, as in every domain's resource names).
    fs::path normalFolder(const fs::path& iFolder)
    {
        fs::path folder;
        for (const fs::path& element : fs::absolute(iFolder).lexically_normal())
            if (!element.empty() && element != ".")
                folder /= element;
        return folder;
    }

    // The stored name as texts show it: a NUL as "\0".
    std::string shownName(const std::string& iStored)
    {
        std::string shown;
        for (const char c : iStored)
            shown += c == '\0' ? std::string("\\0") : std::string(1, c);
        return shown;
    }

    // Why the entry may not be extracted, or empty. A NUL in the stored name would make
    // "sub/\0../x" the folder entry "sub/" for anything that reads the name as a C string.
    std::string refusalOf(const tZipEntryRecord& iRecord, size_t iIndex)
    {
        const std::string name = nameOf(iRecord);
        if (iRecord.fStoredName.empty())
            return "Entry " + std::to_string(iIndex + 1) + " of the archive has an empty name";
        if (iRecord.fStoredName.find('\0') != std::string::npos)
            return "Entry " + shownName(iRecord.fStoredName) + " has a NUL character in its name";
        if (iRecord.isSymbolicLink())
            return "Entry " + name + " is a symbolic link";
        if (!cZipEntryContent::canUnpack(iRecord.fMethod))
            return "Entry " + name + " is packed with the method " + std::to_string(iRecord.fMethod) +
                   ", which cannot be unpacked";
        if (!name.empty() && name[0] == '/')
            return "Entry " + name + " has an absolute path";
        if (name.size() >= 2 && name[1] == ':')
            return "Entry " + name + " names a drive";
        const std::vector<std::string> elements = elementsOf(name);
        for (const std::string& element : elements)
            if (element == "..")
                return "Entry " + name + " is outside the target directory";
        // At any depth: an extraction into that folder would take the file for its journal.
        for (const std::string& element : elements)
            if (spellsTheJournal(element))
                return "Entry " + name + " has the name of the extraction's journal";
        if (elements.empty() && !name.empty() && name.back() != '/')
            return "Entry " + name + " names no file";
        return {};
    }

    // A link already inside the target on the entry's way (its folders, and for a folder entry the
    // folder itself) would carry the entry elsewhere. A file entry's own path may be a link: the
    // link is replaced, not written through.
    std::string linkOnTheWay(const fs::path& iDestination, const tZipEntryRecord& iEntry)
    {
        const std::string name = nameOf(iEntry);
        std::vector<std::string> elements = elementsOf(name);
        if (!name.empty() && name.back() != '/' && !elements.empty())
            elements.pop_back();
        fs::path path = iDestination;
        for (const std::string& element : elements)
        {
            path /= element;
            boost::system::error_code error;
            const fs::file_status status = fs::symlink_status(path, error);
            if (status.type() == fs::symlink_file)
                return "Entry " + name + " leads through the link " + path.string();
            if (status.type() == fs::file_not_found)
                break;  // nothing further down exists yet
        }
        return {};
    }

    // The folder whose disk receives the files: the destination, or its nearest existing parent.
    fs::path existingFolderOf(fs::path iDestination)
    {
        boost::system::error_code error;
        while (iDestination.has_parent_path() && !fs::exists(fs::status(iDestination, error)))
            iDestination = iDestination.parent_path();
        return iDestination;
    }

    // Writes an entry's blocks, leaving blocks of zeros as holes, so that a long run of zeros
    // costs no disk where the file system keeps holes.
    class cHoleyWriter
    {
    public:
        explicit cHoleyWriter(const QVR::OS::cFileHandle& iFile) : fFile(iFile) {}

        int write(const char* iData, size_t iCount)
        {
            fSize += iCount;
            fEndsInHole = iCount > 0 && iData[0] == 0 && std::memcmp(iData, iData + 1, iCount - 1) == 0;
            return fEndsInHole ? QVR::OS::skipAhead(fFile, iCount) : QVR::OS::writeAll(fFile, iData, iCount);
        }
        // A file that ends in a hole is given its size.
        int finish() { return fEndsInHole ? QVR::OS::truncateTo(fFile, fSize) : 0; }

    private:
        const QVR::OS::cFileHandle& fFile;
        uint64_t fSize = 0;
        bool fEndsInHole = false;
    };

    // The spelling of an entry the folder has under another name that the drive takes for iName (a
    // drive that folds case), or "" when it has none or that very name.
    std::string caseFoldedAlias(const QVR::OS::cFolderHandle& iFolder, const std::string& iName)
    {
        QVR::OS::tEntryStatus status;
        if (iFolder.statusOf(iName, status) != 0 || status.fKind == QVR::OS::eEntryKind_none)
            return {};
        std::vector<std::string> names;
        if (iFolder.listNames(names) != 0)
            return {};
        std::string alias;
        for (const std::string& existing : names)
        {
            if (existing == iName)
                return {};
            if (alias.empty() && existing.size() == iName.size() && ::strcasecmp(existing.c_str(), iName.c_str()) == 0)
                alias = existing;
        }
        // A drive may fold more than ASCII letters: the entry is there, under a spelling of its own.
        return alias.empty() ? "another spelling of it" : alias;
    }

    // Unpacks one entry through a temporary file beside its target, so that a failing entry never
    // leaves a partial file or spoils the file it would have replaced. Its folder is reached from
    // the held destination without following links. Empty on success, else why not, and oKind
    // the kind of the failure.
    std::string extractEntry(const QVR::OS::cFileHandle& iArchive, const std::string& iArchivePath,
                             const tZipEntryRecord& iEntry, cExtractionJournal& ioJournal, eFailureKind& oKind)
    {
        oKind = eFailureKind::none;
        const std::string name = nameOf(iEntry);
        if (name.empty())
            return {};
        std::vector<std::string> elements = elementsOf(name);
        QVR::OS::cFolderHandle folder;
        if (name.back() == '/')
        {
            std::string made = ioJournal.makeFoldersBelow(elements, folder);
            oKind = made.empty() ? eFailureKind::none : ioJournal.failureKind();
            return made;
        }
        const std::string fileName = elements.back();
        std::string target;
        for (const std::string& element : elements)
            target += (target.empty() ? "" : "/") + element;
        elements.pop_back();
        if (std::string made = ioJournal.makeFoldersBelow(elements, folder); !made.empty())
        {
            oKind = ioJournal.failureKind();
            return made;
        }
        // Whatever the name's spelling, the file system may take it for the journal.
        if (ioJournal.isJournal(folder, fileName))
        {
            oKind = eFailureKind::caseClash;
            return "Entry " + name + " has the name of the extraction's journal";
        }
        if (std::string alias = caseFoldedAlias(folder, fileName); !alias.empty())
        {
            oKind = eFailureKind::caseClash;
            return "Failed to write to target file: " + ioJournal.shown(target) + ": the drive takes it for " + alias +
                   ", another entry's name (it folds case)";
        }

        cZipEntryContent in(iArchive, iArchivePath, iEntry, name);
        if (std::string opened = in.open(); !opened.empty())
        {
            oKind = eFailureKind::damagedArchive;
            return opened;
        }
        std::string temp;
        if (std::string noted = ioJournal.noteFile(folder, target, temp); !noted.empty())
        {
            oKind = ioJournal.failureKind();
            return noted;
        }
        const std::string shown = ioJournal.shown(target);
        // Held until it has its name, so that no sweep takes it for a leftover.
        QVR::OS::cFileHandle file;
        const std::filesystem::path tempPath = std::filesystem::path(shown).parent_path() / temp;
        if (const int error = QVR::createHeldTempFile(folder, tempPath, 0666, file))
        {
            oKind = QVR::OS::failureKindOfError(error);
            return "Failed to write to target file: " + shown + ": " + QVR::OS::errorText(error);
        }

        const uint64_t declared = iEntry.fUnpackedSize;
        std::string failure;
        std::vector<char> block(kCopyBlockSize);
        uint64_t written = 0;
        uint32_t checksum = 0;
        cHoleyWriter out(file);
        for (;;)
        {
            size_t count = 0;
            if ((failure = in.read(block.data(), block.size(), count)) != "" || count == 0)
            {
                oKind = failure.empty() ? eFailureKind::none : eFailureKind::damagedArchive;
                break;
            }
            written += count;
            checksum = crc32Update(block.data(), block.data() + count, checksum);
            if (written > declared)
            {
                failure = "Entry " + name + " inflates past its declared size of " + std::to_string(declared) + " bytes";
                oKind = eFailureKind::damagedArchive;
                break;
            }
            if (const int error = out.write(block.data(), count))
            {
                failure = "Failed to write to target file: " + shown + ": " + QVR::OS::errorText(error);
                oKind = QVR::OS::failureKindOfError(error);
                break;
            }
        }
        if (failure.empty())
            if (const int error = out.finish())
            {
                failure = "Failed to write to target file: " + shown + ": " + QVR::OS::errorText(error);
                oKind = QVR::OS::failureKindOfError(error);
            }
        if (failure.empty() && written < declared)
        {
            failure = "Entry " + name + " ends before its declared size of " + std::to_string(declared) + " bytes";
            oKind = eFailureKind::damagedArchive;
        }
        if (failure.empty() && checksum != iEntry.fChecksum)
        {
            oKind = eFailureKind::damagedArchive;
            char found[9], expected[9];
            std::snprintf(found, sizeof found, "%08x", checksum);
            std::snprintf(expected, sizeof expected, "%08x", iEntry.fChecksum);
            failure = "Entry " + name + " is damaged: its content has the CRC-32 " + found + ", not the " + expected +
                      " the archive declares";
        }
        if (failure.empty())
        {
            const int64_t time = timeOf(iEntry);
            QVR::OS::setFileTimes(file, time, time);
            failure = ioJournal.placeFile(folder, temp, target);
            if (!failure.empty())
                oKind = ioJournal.failureKind();
        }
        // After the placement a close error still fails the entry; the journal undoes the placement.
        const int closed = QVR::OS::closeFile(file);
        if (failure.empty() && closed != 0)
        {
            failure = "Failed to write to target file: " + shown + ": " + QVR::OS::errorText(closed);
            oKind = QVR::OS::failureKindOfError(closed);
        }
        if (!failure.empty())
        {
            folder.removeFile(temp);
            return failure;
        }
        return {};
    }

    // Why an entry may not be unpacked into iDestination, or empty, and oKind the kind of that;
    // oDeclaredTotal is what the entries declare together (held at the largest value rather than
    // wrapping round).
    std::string judgeEntries(const fs::path& iDestination, const std::vector<tZipEntryRecord>& iRecords,
                             uint64_t& oDeclaredTotal, eFailureKind& oKind)
    {
        oDeclaredTotal = 0;
        oKind = eFailureKind::none;
        for (size_t index = 0; index < iRecords.size(); ++index)
        {
            if (std::string refused = refusalOf(iRecords[index], index); !refused.empty())
            {
                oKind = eFailureKind::damagedArchive;
                return refused;
            }
            if (std::string link = linkOnTheWay(iDestination, iRecords[index]); !link.empty())
                return link;
            const uint64_t size = iRecords[index].fUnpackedSize;
            oDeclaredTotal = size > UINT64_MAX - oDeclaredTotal ? UINT64_MAX : oDeclaredTotal + size;
        }
        return {};
    }
}

void cIOResourceInstance::extractFile(const char* iSourceDomain, const char* iSourceResourceSpec,
                                      const char* iDestinationDomain, const char* iDestinationResourceSpec)
{
    const fs::path source = toFilesystemPath(getResourcePath(iSourceDomain, iSourceResourceSpec));
    const fs::path destination =
        normalFolder(toFilesystemPath(getResourcePath(iDestinationDomain, iDestinationResourceSpec)));

    // An earlier extraction into the destination that was killed part-way is undone first.
    std::string error = cExtractionJournal::recoverInterrupted(destination);
    eFailureKind kind = eFailureKind::none;
    const std::string archivePath = source.string();
    QVR::OS::cFileHandle archive;
    if (error.empty())
        if (const int failed = QVR::OS::openForReading(archivePath, archive))
        {
            error = unreadableArchive(archivePath, failed);
            kind = QVR::OS::failureKindOfError(failed);
        }
    std::vector<tZipEntryRecord> records;
    if (error.empty())
    {
        error = readZipEntryRecords(archive, archivePath, records);
        if (!error.empty())
            kind = eFailureKind::damagedArchive;
    }
    uint64_t declaredTotal = 0;
    if (error.empty())
        error = judgeEntries(destination, records, declaredTotal, kind);
    if (error.empty() && declaredTotal > 0)
    {
        const fs::path folder = existingFolderOf(destination);
        const int64_t available = getFreeDiskSpace(folder.string().c_str());
        if (available >= 0 && declaredTotal > static_cast<uint64_t>(available))
        {
            error = "the archive unpacks to " + std::to_string(declaredTotal) + " bytes, more than the " +
                    std::to_string(available) + " bytes free at " + folder.string();
            kind = eFailureKind::diskFull;
        }
    }

    cExtractionJournal journal;
    // Noted before the journal exists, so that a process using the domain finds the journal of an
    // extraction killed part-way; it goes after the journal.
    cPendingExtraction pending;
    if (error.empty())
        pending.begin(destination);
    if (error.empty())
        error = journal.makeFolders(destination);
    if (error.empty())
        error = journal.begin(destination);
    if (!error.empty() && kind == eFailureKind::none)
        kind = journal.failureKind();
    if (error.empty())
        QVR::beginFileWork("unpack", records.size(), declaredTotal);
    for (size_t index = 0; error.empty() && index < records.size(); ++index)
    {
        error = extractEntry(archive, archivePath, records[index], journal, kind);
        if (!error.empty())
            break;
        try
        {
            QVR::fileWorkDone(records[index].fUnpackedSize);
        }
        catch (...)
        {
            // A stop between two entries leaves the destination as it was before.
            journal.rollBack();
            throw;
        }
    }

    if (error.empty())
        journal.commit();
    else
    {
        journal.rollBack();
        const std::string text = "extractFile() failed: " + error + " | source: " +
                                 resourceAsString(iSourceDomain, iSourceResourceSpec) +
                                 " | destination: " + resourceAsString(iDestinationDomain, iDestinationResourceSpec);
        if (kind != eFailureKind::none)
            THROW(QVR::xKindedFailure(kind, 0, text));
        THROW(std::runtime_error(text));
    }
}
