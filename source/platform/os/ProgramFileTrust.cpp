/*
 * Walks a program's path from the root, one element at a time, and returns the first reason found
 * why another user could change it. The elements still to visit wait in a queue; a link is
 * replaced at the front of that queue by the elements of its text, so the folders behind it are
 * judged too. An empty result also stands for an empty path, an element that cannot be read or too
 * many links, so it does not prove that the program exists.
 */
#include "ProgramFileTrust.h"

#include "FileIdentity.h"

#include <deque>
#include <filesystem>

namespace QVR::OS
{
    namespace
    {
        const int kMaxLinks = 40;  // the system's own limit before ELOOP
        const unsigned kGroupOrOtherWrite = 0022;
        const unsigned kSticky = 01000;

        // Splits at slashes and puts the pieces, in order, before what is already pending. Empty
        // pieces are dropped, so "a//b/" gives a and b.
        void prependElements(const std::string& iPath, std::deque<std::string>& ioPending)
        {
            std::deque<std::string> elements;
            size_t start = 0;
            while (start <= iPath.size())
            {
                size_t end = iPath.find('/', start);
                if (end == std::string::npos)
                    end = iPath.size();
                if (end > start)
                    elements.push_back(iPath.substr(start, end - start));
                start = end + 1;
            }
            ioPending.insert(ioPending.begin(), elements.begin(), elements.end());
        }

        // The root is its own parent: "/usr/bin" gives "/usr", while "/usr" and "/" both give "/".
        std::string parentOf(const std::string& iFolder)
        {
            const size_t slash = iFolder.find_last_of('/');
            return slash == 0 || slash == std::string::npos ? std::string("/") : iFolder.substr(0, slash);
        }

        std::string join(const std::string& iFolder, const std::string& iName)
        {
            return iFolder == "/" ? "/" + iName : iFolder + "/" + iName;
        }

        // Ownership comes first, since an owner can change the mode at will. Then the mode: 0755 &
        // 0022 is 0 and passes, 0775 leaves 0020 and is refused, and 01777 passes for a folder but
        // not for a file.
        std::string objectionTo(const std::string& iPath, const tFileIdentity& iIdentity, unsigned iCaller)
        {
            const char* kind = iIdentity.fIsDirectory ? "the folder " : "the file ";
            if (iIdentity.fOwner != iCaller && iIdentity.fOwner != 0)
                return kind + iPath + " belongs to user " + std::to_string(iIdentity.fOwner);
            if ((iIdentity.fPermissions & kGroupOrOtherWrite) == 0)
                return {};
            if (iIdentity.fIsDirectory && (iIdentity.fPermissions & kSticky) != 0)
                return {};  // others may add entries, but not replace ours
            return kind + iPath + " is writable by other users";
        }
    }

    std::string whyOthersCanChangeProgram(const std::string& iPath)
    {
        if (iPath.empty())
            return {};
        const unsigned caller = effectiveUserId();
        std::deque<std::string> pending;
        if (iPath[0] != '/')
        {
            std::error_code error;
            const std::filesystem::path here = std::filesystem::current_path(error);
            if (error)
                return {};
            prependElements(iPath, pending);
            // Put in front second, so that the walk starts with the current folder's elements and
            // then takes those of iPath. A bare name is thus looked for in the current folder, not
            // along PATH.
            prependElements(here.string(), pending);
        }
        else
            prependElements(iPath, pending);

        std::string current = "/";
        tFileIdentity identity;
        if (getFileIdentity(current, false, identity) != 0)
            return {};
        std::string objection = objectionTo(current, identity, caller);
        int links = 0;
        while (objection.empty() && !pending.empty())
        {
            const std::string element = pending.front();
            pending.pop_front();
            if (element == ".")
                continue;
            if (element == "..")
            {
                current = parentOf(current);  // judged on the way down
                continue;
            }
            const std::string next = join(current, element);
            if (getFileIdentity(next, false, identity) != 0)
                return {};
            if (identity.fIsLink)
            {
                // The folder holding the link was judged; what the link names is judged next.
                std::string text;
                // The count covers the entire walk, so links that point at each other end it at
                // the 41st.
                if (++links > kMaxLinks || readLinkText(next, text) != 0 || text.empty())
                    return {};
                prependElements(text, pending);
                // An absolute link restarts at the root. A relative one leaves current alone,
                // because its text counts from the folder that holds the link.
                if (text[0] == '/')
                {
                    current = "/";
                    if (getFileIdentity(current, false, identity) != 0)
                        return {};
                    objection = objectionTo(current, identity, caller);
                }
                continue;
            }
            objection = objectionTo(next, identity, caller);
            current = next;
        }
        return objection;
    }
}
