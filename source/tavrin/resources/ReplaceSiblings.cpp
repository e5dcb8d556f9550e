#include "ReplaceSiblings.h"

#include "platform/common/FileCopying.h"
#include "platform/common/LogUtils.h"
#include "platform/os/FileIdentity.h"
#include "platform/os/FileSystem.h"
#include "platform/os/ProcessInfo.h"
#include "platform/os/SystemError.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace
{
    // Tags are noted live in the registry of temporary names under a form no path has.
    std::string liveKey(const std::string& iTag) { return std::string("replace tag ") + iTag; }

    struct tSibling
    {
        std::filesystem::path fPath;
        std::string fTarget;  // the name of the target it stands beside
        bool fAside = false;
    };

    bool allDigits(const std::string& iText)
    {
        return !iText.empty() && std::all_of(iText.begin(), iText.end(), [](char c) { return c >= '0' && c <= '9'; });
    }

    // The maker a tag "<process id>-<count>" records; -1 for a text that is none.
    int64_t makerOf(const std::string& iTag)
    {
        const size_t dash = iTag.find('-');
        if (dash == std::string::npos || dash > 9 || !allDigits(iTag.substr(0, dash)) ||
            !allDigits(iTag.substr(dash + 1)) || iTag.size() - dash > 21)
            return -1;
        return std::stoll(iTag.substr(0, dash));
    }

    // A sibling of a replace that no process runs any more: of this user, not a link, its maker
    // ended (or this process, which no longer notes the tag live).
    bool isLeftSibling(const std::filesystem::path& iPath, const char* iMark, tSibling& oSibling)
    {
        const std::string name = iPath.filename().string();
        const size_t at = name.rfind(iMark);
        if (at == std::string::npos || at == 0)
            return false;
        const std::string tag = name.substr(at + std::strlen(iMark));
        const int64_t maker = makerOf(tag);
        if (maker < 0)
            return false;
        QVR::OS::tFileIdentity identity;
        if (QVR::OS::getFileIdentity(iPath.string(), false, identity) != 0 || identity.fIsLink ||
            identity.fOwner != QVR::OS::effectiveUserId())
            return false;
        if (maker == QVR::OS::currentProcessId() ? QVR::isLiveTempName(liveKey(tag)) : QVR::OS::isProcessRunning(maker))
            return false;
        oSibling.fPath = iPath;
        oSibling.fTarget = name.substr(0, at);
        oSibling.fAside = std::strcmp(iMark, cReplaceSiblings::kAsideMark) == 0;
        return true;
    }

    bool removeSibling(const tSibling& iSibling)
    {
        try
        {
            QVR::removeOwnCopy(iSibling.fPath);
            LOG_INFO("removed %s, left by a replace that did not finish", iSibling.fPath.string().c_str());
            return true;
        }
        catch (const std::exception& error)
        {
            LOG_ERROR("could not remove %s, left by a replace that did not finish: %s", iSibling.fPath.string().c_str(),
                      error.what());
            return false;
        }
    }

    // A set-aside content whose target is missing takes its place again; true when it did.
    bool putBack(const tSibling& iAside, const std::filesystem::path& iTarget)
    {
        const int error = QVR::OS::renameWithoutReplacing(iAside.fPath.string(), iTarget.string());
        if (error != 0)
        {
            LOG_ERROR("could not put %s back in place of the missing %s: %s", iAside.fPath.string().c_str(),
                      iTarget.string().c_str(), QVR::OS::errorText(error).c_str());
            return false;
        }
        QVR::OS::syncFolder(iTarget.parent_path().string());
        LOG_INFO("put %s back in place of the missing %s: the replace that set it aside did not finish",
                 iAside.fPath.string().c_str(), iTarget.string().c_str());
        return true;
    }
}

cReplaceSiblings::cReplaceSiblings()
{
    static std::atomic<unsigned> sCount{0};
    fTag = std::to_string(QVR::OS::currentProcessId()) + "-" + std::to_string(sCount++);
    fLive = QVR::cLiveTempName(liveKey(fTag));
}

size_t cReplaceSiblings::recoverWithin(const std::filesystem::path& iFolder)
{
    std::vector<tSibling> asides;
    std::vector<tSibling> fresh;
    std::error_code listError;
    for (std::filesystem::directory_iterator entry(iFolder, listError), end; !listError && entry != end; entry.increment(listError))
    {
        tSibling sibling;
        if (isLeftSibling(entry->path(), kAsideMark, sibling))
            asides.push_back(sibling);
        else if (isLeftSibling(entry->path(), kFreshMark, sibling))
            fresh.push_back(sibling);
    }
    // The same order at every start, whatever the listing's.
    const auto byPath = [](const tSibling& iLeft, const tSibling& iRight) { return iLeft.fPath < iRight.fPath; };
    std::sort(asides.begin(), asides.end(), byPath);

    size_t mended = 0;
    // Set-aside ones first: a target that is missing gets its last whole content back before the
    // new content that did not take its place goes.
    for (const tSibling& aside : asides)
    {
        const std::filesystem::path target = iFolder / aside.fTarget;
        QVR::OS::tFileIdentity there;
        const int looked = QVR::OS::getFileIdentity(target.string(), false, there);
        if (looked == ENOENT)
            mended += putBack(aside, target) ? 1 : 0;
        else if (looked == 0)
            mended += removeSibling(aside) ? 1 : 0;
        else
            LOG_ERROR("could not tell whether %s stands in place of %s: %s", target.string().c_str(),
                      aside.fPath.string().c_str(), QVR::OS::errorText(looked).c_str());
    }
    for (const tSibling& sibling : fresh)
        mended += removeSibling(sibling) ? 1 : 0;
    return mended;
}
