// What an errno value tells of a failure (a refused name, a full disk, a refused write, a failing
// drive), and that the kind travels with a caught exception through the layers that add their words.

#include "platform/common/Exceptions.h"
#include "platform/common/KindedFailure.h"
#include "platform/os/FailureKind.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <filesystem>

using QVR::OS::eFailureKind;

TEST(FailureKind, EachErrnoValueHasOneKindAndOnlyANameTheDriveWillNotHoldIsARefusedName)
{
    struct tCase
    {
        int fError;
        eFailureKind fKind;
        bool fNameRefused;
    };
    const tCase cases[] = {
        {EINVAL, eFailureKind::none, true},          {ENOENT, eFailureKind::none, true},
        {EILSEQ, eFailureKind::none, true},          {ENAMETOOLONG, eFailureKind::none, true},
        {ENOSPC, eFailureKind::diskFull, false},     {EDQUOT, eFailureKind::diskFull, false},
        {EACCES, eFailureKind::readOnly, false},     {EPERM, eFailureKind::readOnly, false},
        {EROFS, eFailureKind::readOnly, false},      {EIO, eFailureKind::driveFailed, false},
        {ENXIO, eFailureKind::driveFailed, false},   {ENODEV, eFailureKind::driveFailed, false},
        // A name in use, a folder in the way, a busy or stale file are no refusal of the name.
        {EEXIST, eFailureKind::none, false},         {ENOTEMPTY, eFailureKind::none, false},
        {EISDIR, eFailureKind::none, false},         {ENOTDIR, eFailureKind::none, false},
        {EBUSY, eFailureKind::none, false},          {ESTALE, eFailureKind::none, false},
        {ENOLCK, eFailureKind::none, false},         {EXDEV, eFailureKind::none, false},
        {ENOMEM, eFailureKind::none, false},         {0, eFailureKind::none, false},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fError);
        EXPECT_EQ(QVR::OS::failureKindOfError(c.fError), c.fKind);
        EXPECT_EQ(QVR::OS::isNameRefusal(c.fError), c.fNameRefused);
    }
}

TEST(FailureKind, TheWordsScriptsReadAreStable)
{
    EXPECT_STREQ(QVR::OS::failureKindWord(eFailureKind::refusedName), "refused-name");
    EXPECT_STREQ(QVR::OS::failureKindWord(eFailureKind::caseClash), "case-clash");
    EXPECT_STREQ(QVR::OS::failureKindWord(eFailureKind::diskFull), "disk-full");
    EXPECT_STREQ(QVR::OS::failureKindWord(eFailureKind::readOnly), "read-only");
    EXPECT_STREQ(QVR::OS::failureKindWord(eFailureKind::driveFailed), "drive-failed");
    EXPECT_STREQ(QVR::OS::failureKindWord(eFailureKind::damagedArchive), "damaged-archive");
    EXPECT_STREQ(QVR::OS::failureKindWord(eFailureKind::none), "");
}

// The exceptions the file layers throw tell their kind by their errno; a kind given outright wins,
// and a rethrow with more words keeps kind and errno while the text is the thrower's.
TEST(FailureKind, ACaughtExceptionKeepsItsKindThroughARethrowWithMoreWords)
{
    const std::filesystem::filesystem_error full("Cannot copy file", std::filesystem::path("/a"),
                                                 std::error_code(ENOSPC, std::generic_category()));
    const QVR::xFilesystemError failing("read", L"/b", EIO);
    const boost::filesystem::filesystem_error readOnly("create_directories", boost::filesystem::path("/c"),
                                                       boost::system::error_code(EROFS, boost::system::system_category()));
    const QVR::xKindedFailure refused(eFailureKind::refusedName, EINVAL, "the drive refuses this name");
    const std::runtime_error plain("No space left on device, in words only");
    const std::system_error otherCategory(std::error_code(EIO, std::future_category()), "not an errno");

    struct tCase
    {
        const std::exception* fCaught;
        eFailureKind fKind;
        int fError;
    };
    const tCase cases[] = {
        {&full, eFailureKind::diskFull, ENOSPC},      {&failing, eFailureKind::driveFailed, EIO},
        {&readOnly, eFailureKind::readOnly, EROFS},   {&refused, eFailureKind::refusedName, EINVAL},
        {&plain, eFailureKind::none, 0},              {&otherCategory, eFailureKind::none, 0},
    };
    for (const tCase& c : cases)
    {
        SCOPED_TRACE(c.fCaught->what());
        EXPECT_EQ(QVR::failureKindOf(*c.fCaught), c.fKind);
        EXPECT_EQ(QVR::failureErrorOf(*c.fCaught), c.fError);
        try
        {
            QVR::throwWithKindOf(*c.fCaught, std::string("moveRenameFile() exception: ") + c.fCaught->what());
        }
        catch (const std::exception& rethrown)
        {
            EXPECT_EQ(std::string(rethrown.what()), std::string("moveRenameFile() exception: ") + c.fCaught->what());
            EXPECT_EQ(QVR::failureKindOf(rethrown), c.fKind);
            EXPECT_EQ(QVR::failureErrorOf(rethrown), c.fError);
            EXPECT_EQ(dynamic_cast<const QVR::iHasFailureKind*>(&rethrown) != nullptr, c.fKind != eFailureKind::none);
        }
    }
}
