/*
 * Unpacks one ZIP entry in pieces no larger than the caller's buffer. open() must succeed before
 * read(): it refuses what cannot be unpacked and, for deflated data, creates the inflater, whose
 * presence alone makes read() inflate rather than copy. Both ways advance fPackedRead, which
 * bounds each archive read by the declared packed size. The unpacked size and checksum are not
 * compared here; that is left to the caller.
 */
#include "ZipEntryContent.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace
{
    const size_t kPackedBlock = 64 * 1024;
    const uint16_t kStored = 0;
    const uint16_t kDeflated = 8;
}

struct cZipEntryContent::tInflater
{
    z_stream fStream = {};
    std::vector<char> fInput = std::vector<char>(kPackedBlock);
    bool fEnded = false;

    // Also runs when inflateInit2 failed in open(); inflateEnd then finds no state in the stream
    // and just returns an error.
    ~tInflater() { inflateEnd(&fStream); }
};

std::string cZipEntryContent::refusalOf(const tZipEntryRecord& iRecord, const std::string& iName)
{
    if (iRecord.fMethod != kStored && iRecord.fMethod != kDeflated)
        return "Entry " + iName + " is packed with the method " + std::to_string(iRecord.fMethod) +
               ", which cannot be unpacked";
    if (iRecord.isEncrypted())
        return "Entry " + iName + " is encrypted, which cannot be unpacked";
    return {};
}

cZipEntryContent::cZipEntryContent(const iZipBytes& iArchive, const std::string& iPath,
                                   const tZipEntryRecord& iRecord, const std::string& iName)
    : fArchive(iArchive), fPath(iPath), fRecord(iRecord), fName(iName)
{
}

// Defined here because unique_ptr needs the complete tInflater to delete it.
cZipEntryContent::~cZipEntryContent() = default;

std::string cZipEntryContent::open()
{
    if (std::string refused = refusalOf(fRecord, fName); !refused.empty())
        return refused;
    if (fRecord.fMethod == kDeflated)
    {
        fInflater = std::make_unique<tInflater>();
        // Raw deflate: an entry's data has no zlib header.
        if (inflateInit2(&fInflater->fStream, -MAX_WBITS) != Z_OK)
        {
            fInflater.reset();
            return "Entry " + fName + " cannot be inflated: out of memory";
        }
    }
    return {};
}

std::string cZipEntryContent::read(char* oBuffer, size_t iCapacity, size_t& oCount)
{
    oCount = 0;
    return fInflater ? readDeflated(oBuffer, iCapacity, oCount) : readStored(oBuffer, iCapacity, oCount);
}

std::string cZipEntryContent::readStored(char* oBuffer, size_t iCapacity, size_t& oCount)
{
    // A packed size of 100000 read with a 65536 byte buffer gives 65536, then 34464, then 0, which
    // tells the caller that the data ended.
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(iCapacity, fRecord.fPackedSize - fPackedRead));
    if (const int error = fArchive.readAt(fRecord.fDataOffset + fPackedRead, oBuffer, wanted, oCount))
        return unreadableArchive(fPath, error);
    fPackedRead += oCount;
    return {};
}

std::string cZipEntryContent::refill()
{
    z_stream& stream = fInflater->fStream;
    const size_t wanted =
        static_cast<size_t>(std::min<uint64_t>(fInflater->fInput.size(), fRecord.fPackedSize - fPackedRead));
    size_t done = 0;
    // Overwrites the input block, so this may run only once avail_in is 0; packed bytes not yet
    // inflated would be lost.
    if (const int error = fArchive.readAt(fRecord.fDataOffset + fPackedRead, fInflater->fInput.data(), wanted, done))
        return unreadableArchive(fPath, error);
    fPackedRead += done;
    stream.next_in = reinterpret_cast<Bytef*>(fInflater->fInput.data());
    stream.avail_in = static_cast<uInt>(done);
    return {};
}

std::string cZipEntryContent::readDeflated(char* oBuffer, size_t iCapacity, size_t& oCount)
{
    z_stream& stream = fInflater->fStream;
    stream.next_out = reinterpret_cast<Bytef*>(oBuffer);
    // avail_out is a 32-bit uInt: an uncapped capacity of 4 GiB would turn into 0.
    stream.avail_out = static_cast<uInt>(std::min<size_t>(iCapacity, 1u << 30));
    const uInt capacity = stream.avail_out;
    // Until some bytes came out or the data ended: a packed file that stops early ends the entry,
    // and its size then tells it short.
    while (!fInflater->fEnded && stream.avail_out == capacity)
    {
        if (stream.avail_in == 0)
        {
            if (std::string failed = refill(); !failed.empty())
                return failed;
            if (stream.avail_in == 0)
            {
                fInflater->fEnded = true;
                break;
            }
        }
        // Z_BUF_ERROR only means no progress with the bytes at hand, so the loop goes round and
        // refills.
        const int result = inflate(&stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END)
            fInflater->fEnded = true;
        else if (result != Z_OK && result != Z_BUF_ERROR)
            return "Entry " + fName + " is damaged: its deflated data cannot be inflated" +
                   (stream.msg != nullptr ? std::string(" (") + stream.msg + ")" : std::string());
    }
    // Bytes that came out together with Z_STREAM_END still count; the next call skips the loop and
    // gives 0.
    oCount = capacity - stream.avail_out;
    return {};
}
