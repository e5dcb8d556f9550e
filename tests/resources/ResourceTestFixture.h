/*
 * Swaps the process-wide folder and registry providers for fakes before a test and puts the
 * earlier ones back after it. SetUp builds the tree and installs the fakes before it creates the
 * service, which tests then call through fInstance or the small helpers. A derived fixture that
 * overrides SetUp calls this one first, since fRoot is empty until then, and calls this TearDown
 * last.
 */
#pragma once
// A resource service over a temporary folder tree: every known folder and the registry are fakes
// pointing into the tree, tracing is on and the log is captured.

#include "TestSupport.h"

#include "platform/common/KindedFailure.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/os/FileRegistry.h"
#include "platform/os/KnownFolders.h"
#include "tavrin/resources/TavrinResources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace QVR::Test
{
    class cResourceTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            fRoot = makeTempDir();
            const std::pair<QVR::OS::eKnownFolder, const char*> folders[] = {
                {QVR::OS::eKnownFolder_Documents, "Documents"},
                {QVR::OS::eKnownFolder_Desktop, "Desktop"},
                {QVR::OS::eKnownFolder_CommonAppData, "CommonData"},
                {QVR::OS::eKnownFolder_LocalAppData, "Cache"},
                {QVR::OS::eKnownFolder_ProgramFiles, "Programs"},
                {QVR::OS::eKnownFolder_ProgramFilesX86, "Programs86"},
                {QVR::OS::eKnownFolder_ProgramFilesCommon, "Common"},
                {QVR::OS::eKnownFolder_ProgramFilesCommonX86, "Common86"},
                {QVR::OS::eKnownFolder_Vst, "vst"},
                {QVR::OS::eKnownFolder_Vst3, "vst3"},
                {QVR::OS::eKnownFolder_StartMenuPrograms, "StartMenu"},
                {QVR::OS::eKnownFolder_Config, "config"},
            };
            for (const auto& [folder, name] : folders)
            {
                std::filesystem::create_directories(fRoot + "/" + name);
                fFolders.setFolder(folder, fRoot + "/" + name);
            }
            std::filesystem::create_directories(fRoot + "/tmp");
            // Unlike the other folders, this one is registered with a trailing slash.
            fFolders.setFolder(QVR::OS::eKnownFolder_Temp, fRoot + "/tmp/");
            std::filesystem::create_directories(fRoot + "/bin");
            // This entry is the path of a file, not a folder; only its parent bin is created.
            fFolders.setFolder(QVR::OS::eKnownFolder_ModuleFile, fRoot + "/bin/QVR Online Installer");
            // The setter hands back the provider it replaces, which TearDown needs.
            fPreviousFolders = QVR::OS::setKnownFolders(&fFolders);
            fPreviousRegistry = QVR::OS::setRegistry(&fRegistry);
            clearSystemPathOverrides();
            setTraceEnabled(true);
            // Made last, so its constructor already runs against the fakes with tracing on.
            fInstance = std::make_shared<cIOResourceInstance>();
        }

        void TearDown() override
        {
            setTraceEnabled(false);
            clearSystemPathOverrides();
            // The fakes are members of this fixture, so the global pointers must leave them before
            // it is destroyed.
            QVR::OS::setRegistry(fPreviousRegistry);
            QVR::OS::setKnownFolders(fPreviousFolders);
        }

        // The resolved path as UTF-8.
        std::string path(const char* iDomain, const char* iSpec = nullptr)
        {
            return ConvertToUTF8(fInstance->getResourcePath(iDomain, iSpec));
        }

        // The text of a std::exception thrown by the call, or "" when nothing was thrown.
        template <typename tCall>
        static std::string errorOf(tCall&& iCall)
        {
            try
            {
                iCall();
            }
            catch (const std::exception& exception)
            {
                // Only std::exception is turned into text; anything else thrown passes through to
                // the test. An exception with an empty message looks the same as no exception.
                return exception.what();
            }
            return {};
        }

        // The kind of the failure a call throws (none when it throws none, or one of no kind).
        template <typename tCall>
        static QVR::OS::eFailureKind kindOf(tCall&& iCall)
        {
            try
            {
                iCall();
            }
            catch (const std::exception& exception)
            {
                return QVR::failureKindOf(exception);
            }
            // Since none also stands for a failure without a kind, this result alone does not
            // prove that the call succeeded.
            return QVR::OS::eFailureKind::none;
        }

        std::string fRoot;
        QVR::OS::cFakeKnownFolders fFolders;
        QVR::OS::cFakeRegistry fRegistry;
        cCapturedLog fLog;
        // Declared after the fakes and the log, so the fixture's reference to the service is
        // released before they are destroyed.
        std::shared_ptr<cIOResourceInstance> fInstance;

    private:
        QVR::OS::iKnownFolders* fPreviousFolders = nullptr;
        QVR::OS::iRegistry* fPreviousRegistry = nullptr;
    };
}
