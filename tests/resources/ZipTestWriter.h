#pragma once
// ZIP files for the extraction tests, written by JUCE's writer or byte by byte (names no writer
// would store, Zip64 records), and the byte edits that damage them.

#include "TestSupport.h"

#include "platform/common/Crc32.h"
#include "tavrin/resources/ZipEntryRecords.h"
#include "tavrin/resources/ZipSignatures.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace QVR::Test
{
    // Appends the iBytes low bytes of iValue, the lowest first, as ZIP records hold their fields.
    inline void appendLittleEndian(std::string& ioBytes, uint64_t iValue, int iBytes)
    {
        for (int i = 0; i < iBytes; ++i)
            ioBytes += static_cast<char>(iValue >> (8 * i) & 0xFF);
    }

    // The four bytes a record of the kind iSignature opens with, as they stand in the file.
    inline std::string zipSignatureBytes(uint32_t iSignature)
    {
        std::string bytes;
        appendLittleEndian(bytes, iSignature, 4);
        return bytes;
    }

    // Where each directory record of the archive's bytes starts (found by its signature).
    inline std::vector<size_t> zipDirectoryRecords(const std::string& iBytes)
    {
        const std::string signature = zipSignatureBytes(ZipSignature::kDirectoryRecord);
        std::vector<size_t> records;
        for (size_t at = iBytes.find(signature); at != std::string::npos; at = iBytes.find(signature, at + 4))
            records.push_back(at);
        return records;
    }

    // Overwrites the iBytes bytes at iAt with the low bytes of iValue, the lowest first.
    inline void setLittleEndian(std::string& ioBytes, size_t iAt, uint64_t iValue, int iBytes)
    {
        for (int i = 0; i < iBytes; ++i)
            ioBytes[iAt + static_cast<size_t>(i)] = static_cast<char>(iValue >> (8 * i) & 0xFF);
    }

    // Builds a ZIP file from (stored name, content) pairs, stored uncompressed; symbolic-link
    // entries come from real links (link file, stored name), which the writer stores as links.
    inline void writeZip(const std::string& iPath, const std::vector<std::pair<std::string, std::string>>& iEntries,
                         const std::vector<std::pair<std::string, std::string>>& iLinks = {})
    {
        juce::ZipFile::Builder builder;
        for (const auto& [name, content] : iEntries)
            builder.addEntry(new juce::MemoryInputStream(content.data(), content.size(), true), 0,
                             juce::String::fromUTF8(name.c_str()), juce::Time::getCurrentTime());
        for (const auto& [linkFile, storedName] : iLinks)
            builder.addFile(juce::File(linkFile), 0, juce::String::fromUTF8(storedName.c_str()));
        std::filesystem::create_directories(std::filesystem::path(iPath).parent_path());
        juce::File file(iPath);
        file.deleteFile();
        juce::FileOutputStream out(file);
        ASSERT_TRUE(builder.writeToStream(out, nullptr));
    }

    // Builds a ZIP file byte by byte from (stored name, content) pairs, stored uncompressed, so that
    // names no writer would store (empty, holding a NUL) are stored exactly as given.
    inline void writeZipWithStoredNames(const std::string& iPath,
                                        const std::vector<std::pair<std::string, std::string>>& iEntries)
    {
        const auto put16 = [](std::string& ioBytes, uint64_t iValue) { appendLittleEndian(ioBytes, iValue, 2); };
        const auto put32 = [](std::string& ioBytes, uint64_t iValue) { appendLittleEndian(ioBytes, iValue, 4); };
        std::string local, directory;
        for (const auto& [name, content] : iEntries)
        {
            const uint32_t crc = crc32Update(content.data(), content.data() + content.size(), 0);
            const uint32_t offset = static_cast<uint32_t>(local.size());
            // version, flags, method (stored), time, date (1 January 1980), CRC-32, both sizes, name, no extra
            const auto common = [&](std::string& ioBytes) {
                put16(ioBytes, 20);
                put16(ioBytes, 0);
                put16(ioBytes, 0);
                put16(ioBytes, 0);
                put16(ioBytes, 0x21);
                put32(ioBytes, crc);
                put32(ioBytes, static_cast<uint32_t>(content.size()));
                put32(ioBytes, static_cast<uint32_t>(content.size()));
                put16(ioBytes, static_cast<uint32_t>(name.size()));
                put16(ioBytes, 0);
            };
            put32(local, ZipSignature::kLocalHeader);
            common(local);
            local += name;
            local += content;
            put32(directory, ZipSignature::kDirectoryRecord);
            put16(directory, 20);  // made by
            common(directory);
            put16(directory, 0);  // comment
            put16(directory, 0);  // disk
            put16(directory, 0);  // internal attributes
            put32(directory, 0);  // external attributes
            put32(directory, offset);
            directory += name;
        }
        std::string end;
        put32(end, ZipSignature::kEnd);
        put16(end, 0);
        put16(end, 0);
        put16(end, static_cast<uint32_t>(iEntries.size()));
        put16(end, static_cast<uint32_t>(iEntries.size()));
        put32(end, static_cast<uint32_t>(directory.size()));
        put32(end, static_cast<uint32_t>(local.size()));
        put16(end, 0);
        std::filesystem::create_directories(std::filesystem::path(iPath).parent_path());
        writeWholeFile(iPath, local + directory + end);
    }

    // Rewrites the unpacked size every central-directory record declares (the field the reader uses).
    inline void declareUnpackedSize(const std::string& iPath, uint32_t iSize)
    {
        std::string bytes = readWholeFile(iPath);
        for (const size_t at : zipDirectoryRecords(bytes))
            setLittleEndian(bytes, at + 24, iSize, 4);
        writeWholeFile(iPath, bytes);
    }

    // An entry of writeZip64: its content, or a run of fZeros zeros left as a hole in the file.
    struct tZip64Entry
    {
        std::string fName;
        std::string fContent;
        uint64_t fZeros = 0;
    };

    // The CRC-32 of iCount zeros, from those of runs twice as long each time, never reading them.
    inline uint32_t crcOfZeros(uint64_t iCount)
    {
        const std::string block(65536, '\0');
        uLong run = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(block.size()));
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(block.data()), static_cast<uInt>(iCount % block.size()));
        for (uint64_t runs = iCount / block.size(), length = block.size(); runs > 0; runs >>= 1, length *= 2)
        {
            if (runs & 1)
                crc = crc32_combine(crc, run, static_cast<z_off_t>(length));
            run = crc32_combine(run, run, static_cast<z_off_t>(length));
        }
        return static_cast<uint32_t>(crc);
    }

    // Builds a ZIP file of stored entries with Zip64 records throughout, as writers make archives
    // past the plain fields' limits: each entry's sizes (and in the directory its offset) in its
    // Zip64 extra field with the plain fields at their largest value, then the Zip64 end record
    // and its locator before an end record whose counts and offsets are at their largest too.
    inline void writeZip64(const std::string& iPath, const std::vector<tZip64Entry>& iEntries)
    {
        const auto put = appendLittleEndian;
        std::filesystem::create_directories(std::filesystem::path(iPath).parent_path());
        std::ofstream out(iPath, std::ios::binary | std::ios::trunc);
        std::string directory;
        uint64_t at = 0;
        for (const tZip64Entry& entry : iEntries)
        {
            const uint64_t size = entry.fZeros > 0 ? entry.fZeros : entry.fContent.size();
            const uint32_t crc = entry.fZeros > 0 ? crcOfZeros(entry.fZeros)
                                                  : crc32Update(entry.fContent.data(),
                                                                entry.fContent.data() + entry.fContent.size(), 0);
            // version 4.5, flags, stored, time, date (1 January 1980), CRC-32, sizes in the extra field
            const auto common = [&](std::string& ioBytes, uint64_t iExtraBytes) {
                put(ioBytes, 45, 2);
                put(ioBytes, 0, 2);
                put(ioBytes, 0, 2);
                put(ioBytes, 0, 2);
                put(ioBytes, 0x21, 2);
                put(ioBytes, crc, 4);
                put(ioBytes, 0xFFFFFFFF, 4);
                put(ioBytes, 0xFFFFFFFF, 4);
                put(ioBytes, entry.fName.size(), 2);
                put(ioBytes, 4 + iExtraBytes, 2);
            };
            std::string local;
            put(local, ZipSignature::kLocalHeader, 4);
            common(local, 16);
            local += entry.fName;
            put(local, 0x0001, 2);
            put(local, 16, 2);
            put(local, size, 8);
            put(local, size, 8);
            out.seekp(static_cast<std::streamoff>(at));
            out.write(local.data(), static_cast<std::streamsize>(local.size()));
            out.write(entry.fContent.data(), static_cast<std::streamsize>(entry.fZeros > 0 ? 0 : size));

            put(directory, ZipSignature::kDirectoryRecord, 4);
            put(directory, 45, 2);  // made by
            common(directory, 24);
            put(directory, 0, 2);  // comment
            put(directory, 0, 2);  // disk
            put(directory, 0, 2);  // internal attributes
            put(directory, 0, 4);  // external attributes
            put(directory, 0xFFFFFFFF, 4);
            directory += entry.fName;
            put(directory, 0x0001, 2);
            put(directory, 24, 2);
            put(directory, size, 8);
            put(directory, size, 8);
            put(directory, at, 8);
            at += local.size() + size;
        }
        std::string end;
        const uint64_t zip64End = at + directory.size();
        put(end, ZipSignature::kZip64End, 4);
        put(end, 44, 8);
        put(end, 45, 2);
        put(end, 45, 2);
        put(end, 0, 4);
        put(end, 0, 4);
        put(end, iEntries.size(), 8);
        put(end, iEntries.size(), 8);
        put(end, directory.size(), 8);
        put(end, at, 8);
        put(end, ZipSignature::kZip64Locator, 4);
        put(end, 0, 4);
        put(end, zip64End, 8);
        put(end, 1, 4);
        put(end, ZipSignature::kEnd, 4);
        put(end, 0, 2);
        put(end, 0, 2);
        put(end, 0xFFFF, 2);
        put(end, 0xFFFF, 2);
        put(end, 0xFFFFFFFF, 4);
        put(end, 0xFFFFFFFF, 4);
        put(end, 0, 2);
        out.seekp(static_cast<std::streamoff>(at));
        out.write(directory.data(), static_cast<std::streamsize>(directory.size()));
        out.write(end.data(), static_cast<std::streamsize>(end.size()));
        out.close();
        ASSERT_TRUE(out.good()) << iPath;
    }
}
