#pragma once
// The names an install's replace gives, beside its target, to the new content until it takes the
// target's place (".qvrnew-<tag>") and to the content it replaces until the new one is in place
// (".qvrold-<tag>"). The tag records the process that makes them ("<process id>-<count>"), so
// that what a replace that failed or was killed left is known for a leftover once its maker has
// ended, and this process notes its own tags live while their replace runs.

#include "platform/common/FileUtils.h"

#include <filesystem>
#include <string>

class cReplaceSiblings
{
public:
    // A tag no other replace of this or another process uses, live until this is destroyed.
    cReplaceSiblings();

    std::string fresh(const std::string& iTarget) const { return iTarget + kFreshMark + fTag; }
    std::string aside(const std::string& iTarget) const { return iTarget + kAsideMark + fTag; }

    // Mends what replaces that failed or were killed left directly in iFolder, from what is on
    // disk alone: a replaced content set aside whose target is missing is put back in its place
    // (so the last whole install stands, as its recorded version says), any other set-aside one
    // and every new one that did not take its place are removed. Only siblings of this user whose
    // maker has ended, or is this process and no longer runs their replace. Never throws; what
    // cannot be mended is logged as an ERROR and stays for the next time. Returns how many it mended.
    static size_t recoverWithin(const std::filesystem::path& iFolder);

    static constexpr const char* kFreshMark = ".qvrnew-";
    static constexpr const char* kAsideMark = ".qvrold-";

private:
    std::string fTag;
    QVR::cLiveTempName fLive;
};
