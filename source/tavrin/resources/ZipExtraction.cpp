// ZIP archives unpacked into a domain folder. Archives are outside input, so the whole archive is
// judged before anything is created or deleted: a file that is no complete archive (missing,
// truncated, a directory that lists fewer entries than the archive declares), an entry that names a
// place outside the target (absolute, "..", a drive), is a symbolic link, or leads through a link
// already inside the target refuses it, and so does a declared unpacked size the target's disk
// cannot hold. No entry may take the name of the extraction's journal, at any depth, and every
// entry has a name, without a NUL. While unpacking, an entry
// may not grow past the size it declared and must have the CRC-32 it declared, a file entry takes
// the place of a file, a link or an empty folder but never of a folder that holds anything, and
// every entry is unpacked through the held destination folder without following links (a folder
// swapped for a link meanwhile fails the entry); an entry that fails undoes the whole extraction. So does the next extraction into the destination (or the next
// process using its domain) when one was killed part-way: its journal is a file in the destination.

#include "ExtractionJournal.h"
#include "PendingExtractions.h"
#include "TavrinResources.h"
#include "ZipEntryRecords.h"

#include "platform/common/Crc32.h"
#include "platform/common/Exceptions.h"
#include "platform/common/FileUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/os/FileSystem.h"
#include "platform/os/FolderHandle.h"
#include "platform/os/SystemError.h"

#include <boost/filesystem/operations.hpp>

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <strings.h>
#include <vector>

namespace fs = boost::filesystem;

namespace
{
    const size_t kCopyBlockSize = 64 * 1024;
    // The end record: signature, 18 fixed bytes, then a comment of at most 65535 bytes.
    const size_t kEndRecordBytes = 22;
    const size_t kEndRecordReach = kEndRecordBytes + 65535;

    unsigned littleEndian16(const std::string& iBytes, size_t iAt)
    {
        return static_cast<unsigned char>(iBytes[iAt]) | static_cast<unsigned char>(iBytes[iAt + 1]) << 8;
    }

    // Why the file is no complete archive, or empty. The reader takes a file without an end record
    // for an archive without entries, and one whose directory is cut for an archive with fewer.
    std::string damageOf(const fs::path& iSource, int iEntriesFound)
    {
        const std::string path = iSource.string();
        QVR::OS::cFileHandle file;
        QVR::OS::tFileStatus status;
        int error = QVR::OS::openForReading(path, file);
        if (error == 0)
            error = QVR::OS::getStatus(path, status);
        if (error != 0)
            return "Cannot read the archive " + path + ": " + QVR::OS::errorText(error);
        const uint64_t reach = std::min<uint64_t>(status.fSize, kEndRecordReach);
        std::string tail(static_cast<size_t>(reach), '\0');
        size_t done = 0;
        if ((error = QVR::OS::readAt(file, status.fSize - reach, tail.data(), tail.size(), done)) != 0)
            return "Cannot read the archive " + path + ": " + QVR::OS::errorText(error);
        tail.resize(done);
        for (size_t at = tail.size() >= kEndRecordBytes ? tail.size() - kEndRecordBytes + 1 : 0; at-- > 0;)
            if (tail.compare(at, 4, "PK\x05\x06") == 0)
            {
                const unsigned declared = littleEndian16(tail, at + 10);
                if (static_cast<int>(declared) == iEntriesFound)
                    return {};
                return "The archive " + path + " is damaged: its directory holds " + std::to_string(iEntriesFound) +
                       " of the " + std::to_string(declared) + " entries it declares";
            }
        return "The archive " + path + " is damaged or no ZIP archive: it has no end record";
    }

    std::string nameOf(const juce::ZipFile::ZipEntry& iEntry)
    {
        return iEntry.filename.replaceCharacter('\\', '/').toStdString();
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

    // Why the entry's name may not be extracted, or empty. iRecord holds the name as stored: the
    // reader's name ends at a NUL, which would make "sub/\0../x" the folder entry "sub/".
    std::string refusalOf(const juce::ZipFile::ZipEntry& iEntry, const tZipEntryRecord& iRecord, int iIndex)
    {
        const std::string name = nameOf(iEntry);
        if (iRecord.fStoredName.empty())
            return "Entry " + std::to_string(iIndex + 1) + " of the archive has an empty name";
        if (iRecord.fStoredName.find('\0') != std::string::npos)
            return "Entry " + shownName(iRecord.fStoredName) + " has a NUL character in its name";
        if (iEntry.isSymbolicLink)
            return "Entry " + name + " is a symbolic link";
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
    std::string linkOnTheWay(const fs::path& iDestination, const juce::ZipFile::ZipEntry& iEntry)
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

    // JUCE wants an absolute path without a trailing separator or "." element.
    juce::File toJuceFile(const fs::path& iPath)
    {
        std::string text = fs::absolute(iPath).lexically_normal().string();
        for (;;)
        {
            if (text.size() > 1 && text.back() == '/')
                text.pop_back();
            else if (text.size() > 2 && text.compare(text.size() - 2, 2, "/.") == 0)
                text.resize(text.size() - 2);
            else
                break;
        }
        return juce::File(juce::String::fromUTF8(text.c_str()));
    }

    // The folder whose disk receives the files: the destination, or its nearest existing parent.
    fs::path existingFolderOf(fs::path iDestination)
    {
        boost::system::error_code error;
        while (iDestination.has_parent_path() && !fs::exists(fs::status(iDestination, error)))
            iDestination = iDestination.parent_path();
        return iDestination;
    }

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
    // the held destination without following links. Empty on success, else why not.
    std::string extractEntry(juce::ZipFile& ioArchive, int iIndex, uint32_t iChecksum, cExtractionJournal& ioJournal)
    {
        const juce::ZipFile::ZipEntry& entry = *ioArchive.getEntry(iIndex);
        const std::string name = nameOf(entry);
        if (name.empty())
            return {};
        std::vector<std::string> elements = elementsOf(name);
        QVR::OS::cFolderHandle folder;
        if (name.back() == '/')
            return ioJournal.makeFoldersBelow(elements, folder);
        const std::string fileName = elements.back();
        std::string target;
        for (const std::string& element : elements)
            target += (target.empty() ? "" : "/") + element;
        elements.pop_back();
        if (std::string made = ioJournal.makeFoldersBelow(elements, folder); !made.empty())
            return made;
        // Whatever the name's spelling, the file system may take it for the journal.
        if (ioJournal.isJournal(folder, fileName))
            return "Entry " + name + " has the name of the extraction's journal";
        if (std::string alias = caseFoldedAlias(folder, fileName); !alias.empty())
            return "Failed to write to target file: " + ioJournal.shown(target) + ": the drive takes it for " + alias +
                   ", another entry's name (it folds case)";

        std::unique_ptr<juce::InputStream> in(ioArchive.createStreamForEntry(iIndex));
        if (in == nullptr)
            return "Failed to open the zip file for reading";
        std::string temp;
        if (std::string noted = ioJournal.noteFile(folder, target, temp); !noted.empty())
            return noted;
        const std::string shown = ioJournal.shown(target);
        // Held until it has its name, so that no sweep takes it for a leftover.
        QVR::OS::cFileHandle file;
        const std::filesystem::path tempPath = std::filesystem::path(shown).parent_path() / temp;
        if (const int error = QVR::createHeldTempFile(folder, tempPath, 0666, file))
            return "Failed to write to target file: " + shown + ": " + QVR::OS::errorText(error);

        const int64_t declared = entry.uncompressedSize;
        std::string failure;
        std::vector<char> block(kCopyBlockSize);
        int64_t written = 0;
        uint32_t checksum = 0;
        for (;;)
        {
            const int count = in->read(block.data(), static_cast<int>(block.size()));
            if (count <= 0)
                break;
            written += count;
            checksum = crc32Update(block.data(), block.data() + count, checksum);
            if (written > declared)
            {
                failure = "Entry " + name + " inflates past its declared size of " + std::to_string(declared) + " bytes";
                break;
            }
            if (const int error = QVR::OS::writeAll(file, block.data(), static_cast<size_t>(count)))
            {
                failure = "Failed to write to target file: " + shown + ": " + QVR::OS::errorText(error);
                break;
            }
        }
        if (failure.empty() && written < declared)
            failure = "Entry " + name + " ends before its declared size of " + std::to_string(declared) + " bytes";
        if (failure.empty() && checksum != iChecksum)
        {
            char found[9], expected[9];
            std::snprintf(found, sizeof found, "%08x", checksum);
            std::snprintf(expected, sizeof expected, "%08x", iChecksum);
            failure = "Entry " + name + " is damaged: its content has the CRC-32 " + found + ", not the " + expected +
                      " the archive declares";
        }
        if (failure.empty())
        {
            const int64_t time = entry.fileTime.toMilliseconds();
            QVR::OS::setFileTimes(file, time, time);
            failure = ioJournal.placeFile(folder, temp, target);
        }
        // After the placement a close error still fails the entry; the journal undoes the placement.
        const int closed = QVR::OS::closeFile(file);
        if (failure.empty() && closed != 0)
            failure = "Failed to write to target file: " + shown + ": " + QVR::OS::errorText(closed);
        if (!failure.empty())
        {
            folder.removeFile(temp);
            return failure;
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
    // The reader finds no entries in a missing or unreadable archive; damageOf tells those from an empty one.
    juce::ZipFile archive(toJuceFile(source));
    if (error.empty())
        error = damageOf(source, archive.getNumEntries());
    std::vector<tZipEntryRecord> records;
    if (error.empty())
        error = readZipEntryRecords(source.string(), archive, records);
    int64_t declaredTotal = 0;
    for (int index = 0; error.empty() && index < archive.getNumEntries(); ++index)
    {
        const juce::ZipFile::ZipEntry& entry = *archive.getEntry(index);
        error = refusalOf(entry, records[static_cast<size_t>(index)], index);
        if (error.empty())
            error = linkOnTheWay(destination, entry);
        declaredTotal += entry.uncompressedSize > 0 ? entry.uncompressedSize : 0;
    }
    if (error.empty() && declaredTotal > 0)
    {
        const fs::path folder = existingFolderOf(destination);
        const int64_t available = getFreeDiskSpace(folder.string().c_str());
        if (available >= 0 && declaredTotal > available)
            error = "the archive unpacks to " + std::to_string(declaredTotal) + " bytes, more than the " +
                    std::to_string(available) + " bytes free at " + folder.string();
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
    for (int index = 0; error.empty() && index < archive.getNumEntries(); ++index)
        error = extractEntry(archive, index, records[static_cast<size_t>(index)].fChecksum, journal);

    if (error.empty())
        journal.commit();
    else
    {
        journal.rollBack();
        THROW(std::runtime_error("extractFile() failed: " + error + " | source: " +
                                 resourceAsString(iSourceDomain, iSourceResourceSpec) + " | destination: " +
                                 resourceAsString(iDestinationDomain, iDestinationResourceSpec)));
    }
}
