#pragma once
// What kind of failure an errno value tells, for code that decides on it (keep a download, name
// the disk space) without reading a message's words. Each kind has a short stable word, which
// scripts are handed beside the message.

#include <string>

namespace QVR::OS
{
    enum class eFailureKind
    {
        none,            // nothing that a caller decides on
        refusedName,     // the drive will not take a name (exFAT and FAT refuse some letters)
        caseClash,       // the drive takes two names for one (it folds case)
        diskFull,        // no room left, or the user's quota spent
        readOnly,        // a folder the user may not write, or a drive mounted read-only
        driveFailed,     // the drive fails or is gone
        damagedArchive,  // an archive that is not what it declares
    };

    // "refused-name", "case-clash", "disk-full", "read-only", "drive-failed", "damaged-archive";
    // "" for none.
    const char* failureKindWord(eFailureKind iKind);

    // The kind an errno value of any file operation tells: a full disk, a refused write or a
    // failing drive; none for every other value.
    eFailureKind failureKindOfError(int iErrorCode);

    // Whether a rename of a whole file in its own folder failed because the drive refuses the new
    // name: what exFAT, FAT and the file systems that keep names in UTF-8 answer for a name they
    // will not hold. Never a refused write, a lack of room, a failing drive or a name in use.
    bool isNameRefusal(int iErrorCode);

    // The one text of a refused name: "the drive refuses this name".
    extern const char* const kNameRefusalText;
}
