// The archive reader's fuzz body (see KofraArchiveFuzzBody.h).

#include "KofraArchiveFuzzBody.h"

#include "platform/common/Exceptions.h"
#include "tavrin/archives/KofraCatalog.h"

#include <cstring>
#include <vector>

namespace
{
    // The input as the bottom stream, with the file stream's bounds rules.
    class cMemoryStream : public iKofraInputStream
    {
    public:
        cMemoryStream(const uint8_t* iData, size_t iSize) : fData(iData), fSize(static_cast<int64_t>(iSize)) {}
        int64_t getSize() override { return fSize; }
        int64_t getPosition() override { return fPosition; }
        std::wstring getName() override { return L"fuzz input"; }
        int64_t getFilePosition() override { return fPosition; }
        void seek(int64_t iPosition) override
        {
            if (iPosition < 0 || iPosition > fSize)
                THROW(xQZEOFException(Kofra::kSeekFileUnreachable));
            fPosition = iPosition;
        }
        int64_t read(int64_t iCount, void* oBuffer) override
        {
            readAt(fPosition, iCount, oBuffer);
            fPosition += iCount;
            return iCount;
        }
        int64_t readAt(int64_t iPosition, int64_t iCount, void* oBuffer) override
        {
            if (!Kofra::rangeInside(iPosition, iCount, fSize))
                THROW(xQZEOFException(Kofra::kEndOfFile));
            if (iCount > 0)
                std::memcpy(oBuffer, fData + iPosition, static_cast<size_t>(iCount));
            return iCount;
        }

    private:
        const uint8_t* fData;
        int64_t fSize;
        int64_t fPosition = 0;
    };

    void readWhole(iKofraInputStream& iStream)
    {
        std::vector<uint8_t> buffer(4096);
        iStream.seek(0);
        for (int64_t left = iStream.getSize(); left > 0;)
        {
            const int64_t piece = left < 4096 ? left : 4096;
            iStream.read(piece, buffer.data());
            left -= piece;
        }
        // A second pass from the middle: plain reads below the verified end, key stream after a seek.
        iStream.seek(iStream.getSize() / 2);
        const int64_t rest = iStream.getSize() - iStream.getPosition();
        iStream.read(rest < 4096 ? rest : 4096, buffer.data());
    }

    void walk(cKofraCatalog& iCatalog, int iDepth)
    {
        const int count = iCatalog.getCount() < 64 ? iCatalog.getCount() : 64;
        for (int index = 0; index < count; ++index)
        {
            const cKofraCatalogEntry entry = iCatalog.getEntry(index);
            const int found = iCatalog.indexOf(entry.fName);
            if (found < 0 || iCatalog.getEntry(found).fName.size() != entry.fName.size())
                __builtin_trap();  // every listed name must be found again
            try
            {
                std::unique_ptr<cKofraInternalFileInputStream> stream = iCatalog.openFile(index);
                readWhole(*stream);
            }
            catch (const std::exception&)
            {
            }
            if (entry.isFolder() && iDepth < 4)
            {
                try
                {
                    std::unique_ptr<cKofraInternalSubCatalog> folder = iCatalog.openSubCatalog(index);
                    walk(*folder, iDepth + 1);
                }
                catch (const std::exception&)
                {
                }
            }
        }
    }
}

namespace QVR::Test
{
    void runKofraArchiveFuzzInput(const uint8_t* iData, size_t iSize)
    {
        cMemoryStream stream(iData, iSize);
        try
        {
            cKofraCatalog catalog(stream);
            walk(catalog, 0);
        }
        catch (const std::exception&)
        {
        }
    }
}
