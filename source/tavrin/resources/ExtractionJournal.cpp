#include "ExtractionJournal.h"

#include "platform/common/FileUtils.h"
#include "platform/common/LogUtils.h"
#include "platform/os/FileSystem.h"
#include "platform/os/SystemError.h"

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

cExtractionJournal::~cExtractionJournal() { rollBack(); }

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
            fChanges.push_back({eChange_madeFolder, *folder, {}});
    }
    if (!fs::is_directory(iFolder, error))
        return "Failed to create target folder: " + iFolder.string() + ": " +
               (error ? error.message() : std::string("a file is in the way"));
    return {};
}

std::string cExtractionJournal::placeFile(const std::string& iTemp, const fs::path& iTarget)
{
    boost::system::error_code error;
    const fs::file_type type = fs::symlink_status(iTarget, error).type();
    std::string aside;
    if (type == fs::regular_file || type == fs::symlink_file)
    {
        // A second name for the old file keeps it whole while the new one takes its place
        // atomically; a file system without hard links gets it renamed aside instead.
        aside = QVR::makeAtomicTempPath(std::filesystem::path(iTarget.string())).string();
        fs::create_hard_link(iTarget, aside, error);
        if (error)
            if (const int failed = QVR::OS::renameReplacing(iTarget.string(), aside))
                return "Failed to write to target file: " + iTarget.string() + ": " + QVR::OS::errorText(failed);
    }
    if (const int failed = QVR::OS::renameReplacing(iTemp, iTarget.string()))
    {
        if (!aside.empty())
            QVR::OS::renameReplacing(aside, iTarget.string());
        return "Failed to write to target file: " + iTarget.string() + ": " + QVR::OS::errorText(failed);
    }
    fChanges.push_back({aside.empty() ? eChange_addedFile : eChange_replacedFile, iTarget, aside});
    return {};
}

void cExtractionJournal::commit()
{
    for (const tChange& change : fChanges)
        if (change.fKind == eChange_replacedFile)
        {
            boost::system::error_code ignored;
            fs::remove(change.fAside, ignored);
        }
    fChanges.clear();
}

void cExtractionJournal::rollBack()
{
    for (auto change = fChanges.rbegin(); change != fChanges.rend(); ++change)
    {
        boost::system::error_code error;
        switch (change->fKind)
        {
        case eChange_madeFolder:
            fs::remove(change->fPath, error);  // only when empty: nothing but what was extracted
            break;
        case eChange_addedFile:
            fs::remove(change->fPath, error);
            break;
        case eChange_replacedFile:
            if (const int failed = QVR::OS::renameReplacing(change->fAside, change->fPath.string()))
                error.assign(failed, boost::system::generic_category());
            break;
        }
        if (error)
            LOG_ERROR("extractFile: could not undo the extraction of %s: %s", change->fPath.string().c_str(),
                      error.message().c_str());
    }
    fChanges.clear();
}
