// The extraction journal reader's fuzz body (see ExtractionJournalFuzzBody.h).

#include "ExtractionJournalFuzzBody.h"

#include "tavrin/resources/ExtractionJournal.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace
{
    namespace fs = std::filesystem;

    void trapUnless(bool iKept)
    {
        if (!iKept)
            std::abort();
    }

    void writeBytes(const std::string& iPath, const std::string& iBytes)
    {
        fs::create_directories(fs::path(iPath).parent_path());
        std::ofstream(iPath, std::ios::binary) << iBytes;
    }

    std::string readBytes(const std::string& iPath)
    {
        std::ifstream in(iPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The folder every input works in, made once and removed at exit.
    class cFuzzRoot
    {
    public:
        cFuzzRoot()
        {
            std::string pattern = (fs::temp_directory_path() / "journal-fuzz-XXXXXX").string();
            trapUnless(mkdtemp(pattern.data()) != nullptr);
            fPath = pattern;
        }
        ~cFuzzRoot()
        {
            std::error_code ignored;
            fs::remove_all(fPath, ignored);
        }
        const std::string& path() const { return fPath; }

    private:
        std::string fPath;
    };

    std::set<std::string> namesIn(const std::string& iFolder)
    {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(iFolder))
            names.insert(entry.path().string());
        return names;
    }
}

void QVR::Test::runExtractionJournalFuzzInput(const uint8_t* iData, size_t iSize)
{
    static const cFuzzRoot root;
    const std::string destination = root.path() + "/install/dest", outside = root.path() + "/outside";
    std::error_code ignored;
    fs::remove_all(root.path() + "/install", ignored);
    fs::remove_all(outside, ignored);
    writeBytes(outside + "/victim.txt", "the user's");
    fs::create_directories(outside + "/empty");
    writeBytes(root.path() + "/install/beside.txt", "beside");
    writeBytes(destination + "/a.txt", "a");
    writeBytes(destination + "/sub/b.txt", "b");
    writeBytes(destination + "/TAVRIN-ASIDE-1", "aside");
    writeBytes(destination + "/sub/TAVRIN-TEMP-0123-4567-89ab-cdef", "temp");
    fs::create_directories(destination + "/made/deeper");
    fs::create_directory_symlink(outside, destination + "/link");
    const std::set<std::string> outsideBefore = namesIn(outside);

    std::string journal(reinterpret_cast<const char*>(iData), iSize);
    for (size_t at; (at = journal.find("@D")) != std::string::npos;)
        journal.replace(at, 2, destination);
    writeBytes(destination + "/" + cExtractionJournal::kFileName, journal);
    cExtractionJournal::recoverInterrupted(fs::path(destination).string());

    trapUnless(namesIn(outside) == outsideBefore);
    trapUnless(readBytes(outside + "/victim.txt") == "the user's");
    trapUnless(readBytes(root.path() + "/install/beside.txt") == "beside");
}
