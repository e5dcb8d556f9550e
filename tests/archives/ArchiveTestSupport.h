#pragma once
// Shared pieces of the archive tests: an archive file opened as a catalog, and checks of the
// exact failure (type and text) an operation gives.

#include "KofraTestWriter.h"
#include "TestSupport.h"
#include "platform/common/Exceptions.h"
#include "platform/common/FileUtils.h"
#include "tavrin/archives/KofraCatalog.h"
#include "tavrin/archives/KofraFileInputStream.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace KofraTest
{
    const std::string kSeek = "xQZEOFException: Seek error (position unreachable)";

    // The most specific of the project's exception types an exception has, as text.
    inline std::string kindOf(const std::exception& iFailure)
    {
        if (dynamic_cast<const xQZFormatException*>(&iFailure))
            return "xQZFormatException";
        if (dynamic_cast<const xQZEOFException*>(&iFailure))
            return "xQZEOFException";
        if (dynamic_cast<const xQZException*>(&iFailure))
            return "xQZException";
        if (dynamic_cast<const xEOFException*>(&iFailure))
            return "xEOFException";
        return "other";
    }

    // "<kind>: <text>" of the failure iCall gives, or "no failure".
    inline std::string failureOf(const std::function<void()>& iCall)
    {
        try
        {
            iCall();
        }
        catch (const std::exception& failure)
        {
            return kindOf(failure) + ": " + failure.what();
        }
        return "no failure";
    }

    // A file stream over a file, for the layer tests.
    struct cOpenedFile
    {
        explicit cOpenedFile(const std::string& iPath)
            : fFile(std::make_shared<QVR::cSharedReadOnlyFile>(std::filesystem::path(iPath))),
              fStream(std::make_unique<cKofraFileInputStream>(QVR::pathToWide(iPath), *fFile))
        {
        }
        std::shared_ptr<QVR::cSharedReadOnlyFile> fFile;
        std::unique_ptr<cKofraFileInputStream> fStream;
    };

    // An archive written to a file in a fresh folder and opened as a catalog.
    struct cOpenedArchive
    {
        explicit cOpenedArchive(const std::string& iBytes) : fPath(writeArchive(iBytes)), fOpened(fPath)
        {
            fCatalog = std::make_unique<cKofraCatalog>(*fOpened.fStream);
        }
        static std::string writeArchive(const std::string& iBytes)
        {
            std::string path = QVR::Test::makeTempDir() + "/test.kofra";
            QVR::Test::writeWholeFile(path, iBytes);
            return path;
        }
        std::string readEntry(int iIndex)
        {
            std::unique_ptr<iKofraInputStream> stream = fCatalog->openFile(iIndex);
            std::string bytes(static_cast<size_t>(stream->getSize()), '\0');
            stream->seek(0);
            stream->read(stream->getSize(), bytes.data());
            return bytes;
        }
        std::string fPath;
        cOpenedFile fOpened;
        std::unique_ptr<cKofraCatalog> fCatalog;
    };

    inline std::string patternBytes(size_t iCount, uint32_t iSeed = 1)
    {
        std::string bytes(iCount, '\0');
        uint32_t state = iSeed;
        for (char& byte : bytes)
        {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<char>(state >> 24);
        }
        return bytes;
    }
}
