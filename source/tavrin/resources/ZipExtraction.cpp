// ZIP archives unpacked into a domain folder. Archives are outside input: an entry that names a
// place outside the target (absolute, "..", a drive) or a symbolic link refuses the whole archive
// before anything is written.

#include "TavrinResources.h"

#include "platform/common/Exceptions.h"
#include "platform/common/StringUtils.h"

#include <boost/filesystem/operations.hpp>

#include <juce_core/juce_core.h>

namespace fs = boost::filesystem;

namespace
{
    // Why the entry may not be extracted, or empty.
    std::string refusalOf(const juce::ZipFile::ZipEntry& iEntry)
    {
        std::string name = iEntry.filename.replaceCharacter('\\', '/').toStdString();
        if (iEntry.isSymbolicLink)
            return "Entry " + name + " is a symbolic link";
        if (!name.empty() && name[0] == '/')
            return "Entry " + name + " has an absolute path";
        if (name.size() >= 2 && name[1] == ':')
            return "Entry " + name + " names a drive";
        size_t start = 0;
        while (start <= name.size())
        {
            size_t end = name.find('/', start);
            if (end == std::string::npos)
                end = name.size();
            if (name.compare(start, end - start, "..") == 0)
                return "Entry " + name + " is outside the target directory";
            start = end + 1;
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
}

void cIOResourceInstance::extractFile(const char* iSourceDomain, const char* iSourceResourceSpec,
                                      const char* iDestinationDomain, const char* iDestinationResourceSpec)
{
    fs::path source = toFilesystemPath(getResourcePath(iSourceDomain, iSourceResourceSpec));
    fs::path destination = toFilesystemPath(getResourcePath(iDestinationDomain, iDestinationResourceSpec));

    // A missing or unreadable archive has no entries.
    juce::ZipFile archive(toJuceFile(source));
    std::string error;
    boost::system::error_code created;
    fs::create_directories(destination, created);
    if (created)
        error = created.message() + ": " + destination.string();

    for (int index = 0; error.empty() && index < archive.getNumEntries(); ++index)
        error = refusalOf(*archive.getEntry(index));

    juce::File target = toJuceFile(destination);
    for (int index = 0; error.empty() && index < archive.getNumEntries(); ++index)
    {
        juce::Result result = archive.uncompressEntry(index, target, juce::ZipFile::OverwriteFiles::yes,
                                                      juce::ZipFile::FollowSymlinks::no);
        if (result.failed())
            error = result.getErrorMessage().toStdString();
    }

    if (!error.empty())
        THROW(std::runtime_error("extractFile() failed: " + error + " | source: " +
                                 resourceAsString(iSourceDomain, iSourceResourceSpec) + " | destination: " +
                                 resourceAsString(iDestinationDomain, iDestinationResourceSpec)));
}
