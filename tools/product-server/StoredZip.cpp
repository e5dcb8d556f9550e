/*
 * Builds the archive in one forward pass with no seeking back. A local header precedes its data
 * yet carries the CRC and size, so each source is read through once to learn them and again to be
 * copied. Those facts, together with the header's offset, are kept until the last source is in,
 * then written again as the directory, which the end records follow. Output goes through a single
 * writer that counts the position and feeds the MD5, so offsets and digest follow the bytes in the
 * order they are written. Failures to open, read or write surface as std::runtime_error.
 */
#include "StoredZip.h"

#include "tavrin/net/OverlappedMD5.h"
#include "tavrin/resources/ZipSignatures.h"

#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace QVR::ProductServer
{
    namespace
    {
        // A field holding its largest value stands for the 64-bit one in the Zip64 records.
        const uint64_t kZip32Limit = 0xFFFFFFFFull;
        const uint64_t kEntries16Limit = 0xFFFF;
        const uint16_t kZip64ExtraId = 0x0001;
        const uint16_t kZip64Version = 45;

        // Lets tFile close its handle on each way out of a scope, a thrown error included.
        struct tFileCloser
        {
            void operator()(FILE* iFile) const { std::fclose(iFile); }
        };
        using tFile = std::unique_ptr<FILE, tFileCloser>;

        // Returns an open file or throws, so callers need no null check. Mode "wb" empties a file
        // already at that path.
        tFile openFile(const std::string& iPath, const char* iMode)
        {
            tFile file(std::fopen(iPath.c_str(), iMode));
            // The first letter of the mode picks the wording of the message.
            if (!file)
                throw std::runtime_error(std::string("cannot ") + (iMode[0] == 'r' ? "read " : "write ") + iPath);
            return file;
        }

        // The file's time as MS-DOS keeps it: time, then date, local.
        void dosTime(const std::string& iPath, uint16_t& oTime, uint16_t& oDate)
        {
            struct stat info = {};
            // Where stat fails, the present time stands in and the archive still gets made.
            std::time_t when = ::stat(iPath.c_str(), &info) == 0 ? info.st_mtime : std::time(nullptr);
            std::tm local = {};
            localtime_r(&when, &local);
            // Seconds are kept in steps of two: 13:45:30 gives 15 + (45 << 5) + (13 << 11) =
            // 28079.
            oTime = static_cast<uint16_t>(local.tm_sec / 2 + (local.tm_min << 5) + (local.tm_hour << 11));
            // tm_mon counts from 0 and tm_year from 1900, while the DOS date counts months from 1
            // and years from 1980: 15 March 2024 gives 15 + (3 << 5) + (44 << 9) = 22639.
            oDate = static_cast<uint16_t>(local.tm_mday + ((local.tm_mon + 1) << 5) + ((local.tm_year - 80) << 9));
        }

        // What the directory must repeat about an entry after its data has gone by. readFacts
        // fills all but fHeaderAt, which writeStoredZip sets just before the local header goes
        // out.
        struct tEntryFacts
        {
            uint32_t fCrc = 0;
            uint64_t fSize = 0;
            uint16_t fTime = 0, fDate = 0;
            uint64_t fHeaderAt = 0;
        };

        // Everything written goes to the file and into the archive's MD5.
        class cArchiveOut
        {
        public:
            explicit cArchiveOut(const std::string& iPath) : fPath(iPath), fFile(openFile(iPath, "wb")) {}

            // Cuts the data into hash blocks of kBlockBytes, whatever the size of the call, so the
            // many two- and four-byte fields share a block. A count of zero changes nothing.
            void write(const void* iData, size_t iCount)
            {
                const uint8_t* data = static_cast<const uint8_t*>(iData);
                for (size_t done = 0; done < iCount;)
                {
                    // A block is fetched only when there is a byte to put in it, so a non-null
                    // fBlock holds data once the loop moves on.
                    if (!fBlock)
                        fBlock = fMd5.nextBlock();
                    const size_t count = std::min(iCount - done, cOverlappedMD5::kBlockBytes - fFilled);
                    std::memcpy(fBlock + fFilled, data + done, count);
                    fFilled += count;
                    done += count;
                    if (fFilled == cOverlappedMD5::kBlockBytes)
                        submit();
                }
                if (std::fwrite(iData, 1, iCount, fFile.get()) != iCount)
                    throw std::runtime_error("cannot write " + fPath);
                // Moves only after a full write, so position() is the offset at which the next
                // byte will land.
                fPosition += iCount;
            }
            void u16(uint16_t iValue)
            {
                const uint8_t bytes[2] = {uint8_t(iValue), uint8_t(iValue >> 8)};
                write(bytes, 2);
            }
            // Writes the low 32 bits, least significant byte first, and drops the rest. Sizes and
            // offsets must therefore be clamped by the caller; u64 relies on the dropping to write
            // its two halves.
            void u32(uint64_t iValue)
            {
                const uint8_t bytes[4] = {uint8_t(iValue), uint8_t(iValue >> 8), uint8_t(iValue >> 16),
                                          uint8_t(iValue >> 24)};
                write(bytes, 4);
            }
            void u64(uint64_t iValue)
            {
                u32(iValue & 0xFFFFFFFF);
                u32(iValue >> 32);
            }
            uint64_t position() const { return fPosition; }

            std::string close()
            {
                // The last block is usually part full and has to be handed over before the digest
                // is finished.
                submit();
                // Data still buffered by stdio can fail to reach the disk here, so both results
                // are checked. release() gives up ownership first, which keeps the deleter from
                // closing the file a second time.
                if (std::fflush(fFile.get()) != 0 || std::fclose(fFile.release()) != 0)
                    throw std::runtime_error("cannot write " + fPath);
                return fMd5.finish();
            }

        private:
            // Forgets the block after handing it over, so the next write asks for a fresh one.
            // With nothing filled it submits nothing.
            void submit()
            {
                if (fBlock && fFilled > 0)
                    fMd5.submit(fFilled);
                fBlock = nullptr;
                fFilled = 0;
            }

            std::string fPath;
            tFile fFile;
            cOverlappedMD5 fMd5;
            uint8_t* fBlock = nullptr;
            size_t fFilled = 0;
            uint64_t fPosition = 0;
        };

        // The first read: the CRC here, the MD5 on the hashing thread.
        tEntryFacts readFacts(const std::string& iSource, std::string& oMd5)
        {
            tEntryFacts facts;
            tFile file = openFile(iSource, "rb");
            cOverlappedMD5 md5;
            uLong crc = crc32(0L, Z_NULL, 0);
            for (;;)
            {
                // Reads straight into the hasher's block, which spares a copy. The CRC is taken
                // before submit() hands the block to the other thread.
                uint8_t* block = md5.nextBlock();
                const size_t count = std::fread(block, 1, cOverlappedMD5::kBlockBytes, file.get());
                if (count == 0)
                    break;
                crc = crc32(crc, block, static_cast<uInt>(count));
                md5.submit(count);
                facts.fSize += count;
            }
            // A count of zero means either the end of the file or a failed read; only ferror tells
            // them apart.
            if (std::ferror(file.get()))
                throw std::runtime_error("cannot read " + iSource);
            oMd5 = md5.finish();
            facts.fCrc = static_cast<uint32_t>(crc);
            dosTime(iSource, facts.fTime, facts.fDate);
            return facts;
        }

        // The limit itself counts as too large, because a plain field holding 0xFFFFFFFF tells the
        // reader to look in the Zip64 extra field.
        bool needsZip64Size(const tEntryFacts& iFacts) { return iFacts.fSize >= kZip32Limit; }
        bool needsZip64Offset(const tEntryFacts& iFacts) { return iFacts.fHeaderAt >= kZip32Limit; }

        // The 64-bit values of the entry whose 32-bit fields cannot hold them; the local header
        // (iLocal) has both sizes or neither.
        std::string zip64Extra(const tEntryFacts& iFacts, bool iLocal)
        {
            std::string values;
            const auto put64 = [&](uint64_t iValue) {
                for (int i = 0; i < 8; ++i)
                    values += static_cast<char>(iValue >> (8 * i) & 0xFF);
            };
            if (needsZip64Size(iFacts))
            {
                // Original size, then compressed size: equal, since the data is stored. The order
                // here is fixed by the format, with the header offset after them.
                put64(iFacts.fSize);
                put64(iFacts.fSize);
            }
            if (!iLocal && needsZip64Offset(iFacts))
                put64(iFacts.fHeaderAt);
            // An empty result also tells the callers that the plain version number will do.
            if (values.empty())
                return values;
            // A 5 GiB entry has two sizes, 16 bytes of values, so its local extra field begins 01
            // 00 10 00 and is 20 bytes long. The length leaves out these four leading bytes.
            const uint16_t id = kZip64ExtraId, length = static_cast<uint16_t>(values.size());
            return std::string{char(id & 0xFF), char(id >> 8), char(length & 0xFF), char(length >> 8)} + values;
        }

        // Version 1.0 will do (4.5 for Zip64), the name is UTF-8, stored, then time, CRC, sizes and
        // the lengths of the name and the extra field.
        void writeFlagsAndSizes(cArchiveOut& ioOut, const tEntryFacts& iFacts, const std::string& iName,
                                const std::string& iExtra)
        {
            // This run of fields is the same in the local header and the directory record, so both
            // are written from here and cannot drift apart.
            ioOut.u16(iExtra.empty() ? 10 : kZip64Version);
            ioOut.u16(1 << 11);
            ioOut.u16(0);
            ioOut.u16(iFacts.fTime);
            ioOut.u16(iFacts.fDate);
            ioOut.u32(iFacts.fCrc);
            // Compressed and original size, each clamped to the marker value when the true one is
            // in iExtra.
            ioOut.u32(std::min(iFacts.fSize, kZip32Limit));
            ioOut.u32(std::min(iFacts.fSize, kZip32Limit));
            ioOut.u16(static_cast<uint16_t>(iName.size()));
            ioOut.u16(static_cast<uint16_t>(iExtra.size()));
        }

        // The Zip64 end record and its locator, for an archive whose counts or directory the end
        // record cannot hold.
        void writeZip64End(cArchiveOut& ioOut, uint64_t iEntries, uint64_t iDirectoryStart, uint64_t iDirectoryEnd)
        {
            // Taken before the signature, because the locator below must point at the first byte
            // of this record.
            const uint64_t at = ioOut.position();
            ioOut.u32(ZipSignature::kZip64End);
            // Two versions (4), two disk numbers (8) and four 64-bit values (32) make 44.
            ioOut.u64(44);  // the bytes that follow this field
            ioOut.u16(kZip64Version);
            ioOut.u16(kZip64Version);
            ioOut.u32(0);  // this disk
            ioOut.u32(0);  // the directory's disk
            // Entries on this disk, then in total; the same for an archive in one piece.
            ioOut.u64(iEntries);
            ioOut.u64(iEntries);
            ioOut.u64(iDirectoryEnd - iDirectoryStart);
            ioOut.u64(iDirectoryStart);
            ioOut.u32(ZipSignature::kZip64Locator);
            ioOut.u32(0);  // the Zip64 end record's disk
            ioOut.u64(at);
            ioOut.u32(1);  // disks
        }
    }

    tWrittenZip writeStoredZip(const std::string& iPath, const std::vector<tZipEntry>& iEntries)
    {
        tWrittenZip written;
        std::vector<tEntryFacts> facts;
        cArchiveOut out(iPath);
        // One 1 MiB buffer serves the copying of all entries.
        std::vector<char> buffer(1 << 20);
        for (const tZipEntry& entry : iEntries)
        {
            std::string md5;
            tEntryFacts entryFacts = readFacts(entry.fSource, md5);
            // The directory points at the signature of the local header, so the offset is taken
            // before that is written.
            entryFacts.fHeaderAt = out.position();
            out.u32(ZipSignature::kLocalHeader);
            const std::string extra = zip64Extra(entryFacts, true);
            writeFlagsAndSizes(out, entryFacts, entry.fName, extra);
            out.write(entry.fName.data(), entry.fName.size());
            out.write(extra.data(), extra.size());
            tFile file = openFile(entry.fSource, "rb");
            uint64_t copied = 0;
            for (size_t count; (count = std::fread(buffer.data(), 1, buffer.size(), file.get())) > 0;)
            {
                out.write(buffer.data(), count);
                copied += count;
            }
            // The header already on disk states the size from the first read, so a second read of
            // another length would leave the following bytes misplaced. Such an archive is given
            // up.
            if (std::ferror(file.get()) || copied != entryFacts.fSize)
                throw std::runtime_error(entry.fSource + " changed while its archive was made");
            facts.push_back(entryFacts);
            written.fEntryMd5s.push_back(md5);
        }
        const uint64_t directoryStart = out.position();
        for (size_t i = 0; i < iEntries.size(); ++i)
        {
            // Built anew, because the directory's extra field may also need the header offset: a
            // small entry starting past 4 GiB has none in its local header but 12 bytes here.
            const std::string extra = zip64Extra(facts[i], false);
            out.u32(ZipSignature::kDirectoryRecord);
            out.u16(extra.empty() ? 0x0014 : kZip64Version);
            writeFlagsAndSizes(out, facts[i], iEntries[i].fName, extra);
            out.u16(0);  // comment length
            out.u16(0);  // start disk
            out.u16(0);  // internal attributes
            out.u32(0);  // external attributes
            out.u32(std::min(facts[i].fHeaderAt, kZip32Limit));
            out.write(iEntries[i].fName.data(), iEntries[i].fName.size());
            out.write(extra.data(), extra.size());
        }
        const uint64_t directoryEnd = out.position();
        const uint64_t entries = iEntries.size();
        // The record must come after the directory and before the plain end record, where readers
        // look for its locator.
        if (entries >= kEntries16Limit || directoryStart >= kZip32Limit || directoryEnd - directoryStart >= kZip32Limit)
            writeZip64End(out, entries, directoryStart, directoryEnd);
        out.u32(ZipSignature::kEnd);
        out.u16(0);
        out.u16(0);
        // The count is written twice, for this disk and in total, clamped to 0xFFFF when the Zip64
        // record holds the true one.
        out.u16(static_cast<uint16_t>(std::min(entries, kEntries16Limit)));
        out.u16(static_cast<uint16_t>(std::min(entries, kEntries16Limit)));
        out.u32(std::min(directoryEnd - directoryStart, kZip32Limit));
        out.u32(std::min(directoryStart, kZip32Limit));
        out.u16(0);
        written.fSize = out.position();
        // close() ends the digest, so it has to follow the last write.
        written.fMd5 = out.close();
        return written;
    }
}
