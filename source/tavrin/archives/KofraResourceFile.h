#pragma once
// A resource stream over any Kofra stream: a plain file or an archive entry, held alive with
// the owner chain it reads through.

#include "KofraInputStream.h"
#include "ResourceCatalog.h"
#include "ResourceOwners.h"

class cQZKofraResourceFile : public iQZResourceInputStream
{
public:
    cQZKofraResourceFile(std::shared_ptr<scQZResourceInputStreamParent> iParent,
                         std::shared_ptr<iKofraInputStream> iStream)
        : fParent(std::move(iParent)), fStream(std::move(iStream))
    {
    }

    int64_t getSize() override { return fStream->getSize(); }
    void seek(int64_t iPosition) override { fStream->seek(iPosition); }
    int64_t read(int64_t iCount, void* oBuffer) override { return fStream->read(iCount, oBuffer); }
    int64_t readAt(int64_t iPosition, int64_t iCount, void* oBuffer) override
    {
        return fStream->readAt(iPosition, iCount, oBuffer);
    }
    int64_t getLocation(int iMaximum, wchar_t* oBuffer) override
    {
        Kofra::copyWideName(fStream->getName(), iMaximum, oBuffer);
        return fStream->getFilePosition();
    }

private:
    // Declared first so that it goes last: the stream reads through what it keeps alive.
    std::shared_ptr<scQZResourceInputStreamParent> fParent;
    std::shared_ptr<iKofraInputStream> fStream;
};

// A plain file as a resource stream (its own shared file and file stream); throws when the file
// cannot be opened.
std::unique_ptr<cQZKofraResourceFile> openPlainFile(const std::wstring& iFullPath);
