#pragma once
// ZIP files for the extraction tests, written by JUCE's writer, and the byte edits that damage them.

#include "TestSupport.h"

#include "platform/common/Crc32.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace QVR::Test
{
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
        const auto put16 = [](std::string& ioBytes, uint32_t iValue) {
            ioBytes += static_cast<char>(iValue & 0xFF);
            ioBytes += static_cast<char>((iValue >> 8) & 0xFF);
        };
        const auto put32 = [&](std::string& ioBytes, uint32_t iValue) {
            put16(ioBytes, iValue & 0xFFFF);
            put16(ioBytes, iValue >> 16);
        };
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
            put32(local, 0x04034b50);
            common(local);
            local += name;
            local += content;
            put32(directory, 0x02014b50);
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
        put32(end, 0x06054b50);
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
        for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4))
            for (int i = 0; i < 4; ++i)
                bytes[at + 24 + i] = static_cast<char>((iSize >> (8 * i)) & 0xFF);
        writeWholeFile(iPath, bytes);
    }
}
