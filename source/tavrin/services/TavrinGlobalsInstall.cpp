// Execution, copies between domains and installs of the services object. Specs of installs are used
// as given (no flat lookup, no backend): all of that work is the resource service's.

#include "TavrinGlobals.h"

#include "DownloadedProgramCheck.h"
#include "platform/common/Exceptions.h"
#include "platform/common/ExpectedFailure.h"
#include "platform/common/FileUtils.h"
#include "platform/common/FileWorkWatch.h"
#include "platform/common/KindedFailure.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TraceScope.h"
#include "platform/os/FileSystem.h"
#include "platform/os/InterProcessLock.h"
#include "platform/os/SystemError.h"
#include "tavrin/net/TavrinDownload.h"
#include "tavrin/resources/ReplaceSiblings.h"
#include "tavrin/resources/TavrinResources.h"
#include "tavrin/storage/IOBackend.h"

#include <cerrno>
#include <stdexcept>
#include <strings.h>

namespace
{
    const char* const kInstallErrorText =
        "An error occurred during data transfer, make sure there is enough disk space available. If this is not "
        "the problem, contact support.\n Error information:\ninstall: ";
    // The words in front of a cause that is a drive's answer other than a full disk (a failing
    // drive, a refused name, two names taken for one, a refused write): no matter of disk space.
    const char* const kInstallCauseText = "install: ";

    bool mayBeDiskSpace(QVR::OS::eFailureKind iKind)
    {
        return iKind == QVR::OS::eFailureKind::none || iKind == QVR::OS::eFailureKind::diskFull ||
               iKind == QVR::OS::eFailureKind::damagedArchive;
    }
    const char* const kInstallProgram = "Install Script WIN.exe";
    // Copies stream through a buffer of this size, so sources of any size copy whole.
    constexpr int64_t kCopyChunkBytes = 8 * 1024 * 1024;

    bool isProgramAction(const char* iAction)
    {
        const std::string action = orEmpty(iAction);
        return action == "exe" || action == "exe_bg";
    }

    bool hasZipExtension(const std::string& iSpec)
    {
        const size_t dot = iSpec.find_last_of('.');
        return dot != std::string::npos && ::strcasecmp(iSpec.c_str() + dot + 1, "zip") == 0;
    }

    // A download arrives without the execute bit; the owner gets it once its content was checked.
    void makeRunnableByOwner(const std::string& iPath)
    {
        QVR::OS::tFileStatus status;
        if (QVR::OS::getStatus(iPath, status) != 0 || !status.fIsRegularFile || (status.fPermissions & 0100) != 0)
            return;
        const int error = QVR::OS::changePermissions(iPath, status.fPermissions | 0100);
        if (error != 0)
            THROW(std::runtime_error("could not make the install program runnable: " + iPath + " (" +
                                     QVR::OS::errorText(error) + ")"));
    }

    // The system's words for a refused write, as the file layers put them into their texts.
    bool isPermissionRefusal(const std::string& iText)
    {
        for (const int code : {EACCES, EPERM, EROFS})
            if (iText.find(QVR::OS::errorText(code)) != std::string::npos)
                return true;
        return false;
    }

}

// ---- Execution

bool cTavrinGlobals::execute(const char* iAction, const char* iDomain, const char* iResourceSpec, bool iFlat,
                             const char* iArguments, bool iElevate, const char* iFurtherText)
{
    cTraceScope traceScope(isTraceEnabled(), eLogLevel_Debug);
    traceScope.beginText("cTavrinGlobals::execute");
    LOG_DEBUG("RESOURCETRACE: %s(%s, %s, %s)", "cTavrinGlobals::execute", orEmpty(iDomain), orEmpty(iResourceSpec),
              iFlat ? "flat" : "non-flat");
    cTraceScope actionScope(isTraceEnabled(), eLogLevel_Debug);
    actionScope.beginText("cTavrinGlobals::execute");
    LOG_DEBUG("RESOURCETRACE: %s(%s, %s, %s)", "cTavrinGlobals::execute", orEmpty(iAction), orEmpty(iArguments),
              iElevate ? "flat" : "non-flat");
    const std::string spec = folderRouteSpec(iDomain, iResourceSpec, iFlat);
    if (isProgramAction(iAction))
        checkDownloadedProgram(iDomain, spec.c_str(), false);
    return fResourceInstance->execute(iAction, iDomain, spec.c_str(), iArguments, iElevate, iFurtherText);
}

void cTavrinGlobals::checkDownloadedProgram(const char* iDomain, const char* iResourceSpec, bool iRequireRecord)
{
    const std::string path = wideToUtf8(fResourceInstance->getResourcePath(iDomain, iResourceSpec));
    QVR::DownloadedFiles::checkBeforeRunning(
        path, iRequireRecord, [this](const std::string& iPath) { return getDownloadManager()->GetFileHash(iPath); });
}

// ---- Copies

void cTavrinGlobals::copyResource(const char* iDestinationDomain, const char* iDestinationResourceSpec,
                                  const char* iSourceDomain, const char* iSourceResourceSpec, bool iSkipIfExists,
                                  bool iFlat)
{
    cTraceScope traceScope(isTraceEnabled(), eLogLevel_Debug);
    traceScope.beginText("cTavrinGlobals::copyResource");
    LOG_DEBUG("RESOURCETRACE: %s(%s, %s, %s, %s)", "cTavrinGlobals::copyResource", orEmpty(iDestinationDomain),
              orEmpty(iDestinationResourceSpec), orEmpty(iSourceDomain), orEmpty(iSourceResourceSpec));
    std::shared_ptr<iQZResourceInputStream> source = openResource(iSourceDomain, iSourceResourceSpec, iFlat);
    if (!source)
        THROW(xQZException(std::string("could not load file to copy:") + orEmpty(iSourceResourceSpec) +
                           ", domain:" + orEmpty(iSourceDomain)));

    if (std::shared_ptr<iIOBackend> backend = getIOBackend(orEmpty(iDestinationDomain)))
    {
        if (iSkipIfExists && backend->pathExists(orEmpty(iDestinationResourceSpec)))
            return;
        backend->removePath(orEmpty(iDestinationResourceSpec));
    }
    else if (fResourceInstance->exists(iDestinationDomain, iDestinationResourceSpec))
    {
        if (iSkipIfExists)
            return;
        fResourceInstance->moveRenameFile(iDestinationDomain, iDestinationResourceSpec, nullptr, nullptr, false);
    }

    const int64_t size = source->getSize();
    std::vector<uint8_t> buffer(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 1), kCopyChunkBytes)));
    int64_t done = 0;
    do
    {
        const int64_t got =
            size > done ? source->read(std::min<int64_t>(size - done, static_cast<int64_t>(buffer.size())),
                                       buffer.data())
                        : 0;
        if (got <= 0 && done < size)
            THROW(std::runtime_error("copyResource: the source ended after " + std::to_string(done) + " of " +
                                     std::to_string(size) + " bytes:" + orEmpty(iSourceResourceSpec) +
                                     ", domain:" + orEmpty(iSourceDomain)));
        saveRawResource(iDestinationDomain, iDestinationResourceSpec, iFlat, buffer.data(),
                        static_cast<uint64_t>(std::max<int64_t>(got, 0)), done > 0);
        done += std::max<int64_t>(got, 0);
    } while (done < size);
}

// ---- Installs

void cTavrinGlobals::installResource(const char* iDestinationDomain, const char* iDestinationResourceSpec,
                                     const char* iSourceDomain, const char* iSourceResourceSpec, bool iCopy,
                                     bool iSkipIfExists, bool iUnzip, Model::iCheckStop* iCheckStop)
{
    try
    {
        installResourceImpl(iDestinationDomain, iDestinationResourceSpec, iSourceDomain, iSourceResourceSpec, iCopy,
                            iSkipIfExists, iUnzip, iCheckStop);
    }
    catch (const std::exception& error)
    {
        const QVR::tFailureKindNote kind = QVR::noteKindOf(error);
        // A folder the user may not write is no fault of the transfer, nor of the disk's space.
        if (kind.fKind == QVR::OS::eFailureKind::readOnly ||
            (kind.fKind == QVR::OS::eFailureKind::none && isPermissionRefusal(error.what())))
            THROW_EXPECTED(QVR::xKindedExpectedFailure(QVR::OS::eFailureKind::readOnly, kind.fError,
                                                       std::string(kInstallCauseText) + error.what()));
        const std::string text = (mayBeDiskSpace(kind.fKind) ? kInstallErrorText : kInstallCauseText) + std::string(error.what());
        if (kind.fKind == QVR::OS::eFailureKind::none)
            THROW(std::runtime_error(text));
        THROW(QVR::xKindedFailure(kind.fKind, kind.fError, text));
    }
    catch (...)
    {
        THROW(std::runtime_error(std::string(kInstallErrorText) + "unknown exception"));
    }
}

void cTavrinGlobals::installResourceImpl(const char* iDestinationDomain, const char* iDestinationResourceSpec,
                                         const char* iSourceDomain, const char* iSourceResourceSpec, bool iCopy,
                                         bool iSkipIfExists, bool iUnzip, Model::iCheckStop* iCheckStop)
{
    TRACE_SCOPE_INFO("cTavrinGlobals::installResourceImpl");
    LOG_INFO("installResource: source: %s:%s | destination: %s:%s", orEmpty(iSourceDomain),
             orEmpty(iSourceResourceSpec), orEmpty(iDestinationDomain), orEmpty(iDestinationResourceSpec));
    const std::string destinationDomain = orEmpty(iDestinationDomain);
    const std::string destinationSpec = orEmpty(iDestinationResourceSpec);

    if (destinationSpec == "executeInstallScript")
    {
        // The install program runs elevated: only the file this process downloaded, unchanged.
        checkDownloadedProgram(iDestinationDomain, kInstallProgram, true);
        makeRunnableByOwner(wideToUtf8(fResourceInstance->getResourcePath(iDestinationDomain, kInstallProgram)));
        // The install is done once the program has ended well. A refused, dismissed or failed
        // elevation leaves nothing installed: it is an error, as is any other end, a cancelled
        // install and one whose program still runs at its time limit (left to finish, not done).
        if (!fResourceInstance->executeElevatedToItsEnd(iDestinationDomain, kInstallProgram, "/SILENT", iCheckStop))
            THROW(std::runtime_error("Error: the install program did not run: its elevation was refused, dismissed "
                                     "or failed: " +
                                     wideToUtf8(fResourceInstance->getResourcePath(iDestinationDomain, kInstallProgram))));
        return;
    }
    if (destinationDomain == "qvrfolder" && destinationSpec == "setFolderIcon")
    {
        const std::wstring folder =
            fResourceInstance->getResourcePath("startmenu_prg", nullptr) + utf8ToWide(getPluginManufacturer());
        const std::wstring icon = fResourceInstance->getResourcePath("prg", nullptr) + L"qvrfolder.ico";
        setFolderIcon(folder, icon);
        return;
    }
    if (iUnzip && hasZipExtension(orEmpty(iSourceResourceSpec)))
    {
        fResourceInstance->extractFile(iSourceDomain, iSourceResourceSpec, iDestinationDomain,
                                       iDestinationResourceSpec);
        return;
    }
    if (iSkipIfExists && fResourceInstance->exists(iDestinationDomain, iDestinationResourceSpec))
        return;
    replaceByMoveOrCopy(iDestinationDomain, destinationSpec, iSourceDomain, iSourceResourceSpec, iCopy, iCheckStop);
}

void cTavrinGlobals::replaceByMoveOrCopy(const char* iDestinationDomain, const std::string& iDestinationSpec,
                                         const char* iSourceDomain, const char* iSourceResourceSpec, bool iCopy,
                                         Model::iCheckStop* iCheckStop)
{
    std::string target = iDestinationSpec;
    while (!target.empty() && (target.back() == '/' || target.back() == '\\'))
        target.pop_back();
    if (target.empty())
        THROW(std::runtime_error(std::string("the destination is the whole domain ") + orEmpty(iDestinationDomain)));
    iIOResourceInstance& service = *fResourceInstance;
    // What earlier installs into this folder that failed or were killed left goes first (a
    // product they set aside is put back), so that no failure keeps its copy for good.
    const std::filesystem::path folder =
        QVR::pathFromWide(service.getResourcePath(iDestinationDomain, target.c_str())).parent_path();
    QVR::removeStaleTempFiles(folder);
    cReplaceSiblings::recoverWithin(folder);
    const cReplaceSiblings siblings;
    const std::string fresh = siblings.fresh(target);
    const std::string aside = siblings.aside(target);

    // The new content goes next to the destination first; the destination is untouched until it is complete.
    bool renamed = false;
    try
    {
        std::string moveFailure;
        QVR::tFailureKindNote moveKind;
        if (!iCopy)
        {
            try
            {
                renamed = service.moveRenameFile(iSourceDomain, iSourceResourceSpec, iDestinationDomain,
                                                 fresh.c_str(), false);
            }
            catch (const std::exception& error)
            {
                // A move that was stopped is not tried again as a copy.
                if (iCheckStop != nullptr)
                    iCheckStop->checkStop();
                moveFailure = error.what();
                moveKind = QVR::noteKindOf(error);
                LOG_INFO("installResource: copying instead of moving: %s", moveFailure.c_str());
            }
        }
        if (!renamed)
        {
            try
            {
                service.copyFile(iSourceDomain, iSourceResourceSpec, iDestinationDomain, fresh.c_str(), true);
            }
            catch (const std::exception& error)
            {
                if (moveFailure.empty())
                    throw;
                // The move's cause is the first one; the copy meets it again or one behind it.
                const QVR::tFailureKindNote kind = moveKind.fKind != QVR::OS::eFailureKind::none ? moveKind
                                                                                              : QVR::noteKindOf(error);
                QVR::throwOfKind(kind, moveFailure + " | copying instead: " + error.what());
            }
        }
    }
    catch (...)
    {
        // What a failed or stopped move or copy made goes whole: its removal is not stopped in turn.
        const QVR::cUnstoppableFileWork tidying;
        service.moveRenameFile(iDestinationDomain, fresh.c_str(), nullptr, nullptr, true);
        throw;
    }

    // The new content is whole: from here on a stop would leave less than either version.
    const QVR::cUnstoppableFileWork unstoppable;
    const bool hadOld = service.exists(iDestinationDomain, target.c_str());
    try
    {
        if (hadOld)
            service.moveRenameFile(iDestinationDomain, target.c_str(), iDestinationDomain, aside.c_str(), false);
        try
        {
            service.moveRenameFile(iDestinationDomain, fresh.c_str(), iDestinationDomain, target.c_str(), false);
        }
        catch (...)
        {
            if (hadOld)
                service.moveRenameFile(iDestinationDomain, aside.c_str(), iDestinationDomain, target.c_str(), true);
            throw;
        }
    }
    catch (...)
    {
        // A renamed source goes back where it was; a copy is dropped.
        if (renamed)
            service.moveRenameFile(iDestinationDomain, fresh.c_str(), iSourceDomain, iSourceResourceSpec, true);
        else
            service.moveRenameFile(iDestinationDomain, fresh.c_str(), nullptr, nullptr, true);
        throw;
    }
    if (hadOld && !service.moveRenameFile(iDestinationDomain, aside.c_str(), nullptr, nullptr, true))
        LOG_ERROR("installResource: could not remove the replaced %s:%s", orEmpty(iDestinationDomain), aside.c_str());
    if (!iCopy && !renamed)
        service.moveRenameFile(iSourceDomain, iSourceResourceSpec, nullptr, nullptr, false);
}

// ---- Install locks of other processes

bool cTavrinGlobals::isAnyInstallProductRunning()
{
    const int own = getInstallLockId();
    for (int index = 0; index < cInterProcessInstallScopedLock::kLockCount; ++index)
    {
        if (index == own)
            continue;
        QVR::OS::cInterProcessLock lock(makeInstallLockName(index));
        if (!enterInterProcessLock(lock, 0))
        {
            LOG_INFO("isAnyInstallProductRunning: %d locked", index);
            return true;
        }
        exitInterProcessLock(lock);
    }
    return false;
}

bool cTavrinGlobals::isInstallLockHeld(int32_t iLockNumber)
{
    QVR::OS::cInterProcessLock lock(makeInstallLockName(iLockNumber));
    if (!enterInterProcessLock(lock, 0))
        return true;
    exitInterProcessLock(lock);
    return false;
}
