#pragma once
// ZIP files for the extraction tests, written by JUCE's writer, and the byte edits that damage them.

#include "TestSupport.h"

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
