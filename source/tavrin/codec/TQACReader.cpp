/*
 * Gives access to a TQAC sample held in clusters. Construction reads and checks the header and the
 * cluster index, then allocates one buffer for the whole data region without filling it. After
 * that prepareLoadRequest marks the clusters that are wanted, loadCluster reads one into its place
 * in the buffer, and decodeCluster turns its blocks into floats. Each cluster has an atomic state
 * that threads share; its bytes may be used once that state reads kClusterLoaded. An optional
 * companion stream supplies the header, the index and those clusters that fit within it.
 */
#include "TQACReader.h"

#include "TQACBlockDecoder.h"
#include "TQACTables.h"
#include "platform/common/Exceptions.h"
#include "platform/common/StringReadWrite.h"
#include "platform/common/StringUtils.h"
#include "tavrin/archives/ResourceCatalog.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <thread>

namespace
{
    constexpr const char* kInvalidDataFormat = "Invalid data format";

    float floatFromBits(uint32_t iBits)
    {
        float value;
        std::memcpy(&value, &iBits, sizeof(value));
        return value;
    }

    // The header's byte order for every later field and index record.
    struct cFieldReader
    {
        const uint8_t* fCursor;
        const uint8_t* fEnd;
        bool fBigEndian;

        // Moves fCursor on to the next field, so the order of calls must follow the order of the
        // fields; skip() passes over one that is not kept.
        uint32_t next()
        {
            uint32_t value = 0;
            fCursor = fBigEndian ? readUInt32BE(fCursor, fEnd, value) : readUInt32LE(fCursor, fEnd, value);
            return value;
        }
        int32_t nextSigned() { return static_cast<int32_t>(next()); }
        void skip() { next(); }
    };
}

cTQACReader::cTQACReader(std::shared_ptr<iQZResourceInputStream> iPrimary,
                         std::shared_ptr<iQZResourceInputStream> iSecondary)
    : fPrimaryStream(std::move(iPrimary)), fSecondaryStream(std::move(iSecondary))
{
    // Built here so that the first decode on the audio thread never pays for them.
    kTQACStepTable();
    kTQACBaseTable();
    readHeaderAndIndex();
}

cTQACReader::~cTQACReader() = default;

void cTQACReader::logRejection(const std::string& iReason) const
{
    // Named by the whole file: a companion holds only its first bytes.
    wchar_t location[kResourceNameBufferSize] = {0};
    fPrimaryStream->getLocation(kResourceNameBufferSize, location);
    LOG_ERROR("TQAC file %s rejected: %s", ConvertToUTF8(std::wstring(location)).c_str(), iReason.c_str());
}

void cTQACReader::rejectFile(const std::string& iReason) const
{
    logRejection(iReason);
    THROW(xQZFormatException(kInvalidDataFormat));
}

void cTQACReader::readHeaderAndIndex()
{
    // Must come first, since logRejection asks the primary stream for its location.
    if (!fPrimaryStream)
        THROW(xQZException("TQAC reader needs a stream"));
    // Header and index both come from the companion when there is one, so the index is checked
    // against headerSize but the data region against primarySize.
    iQZResourceInputStream& header = fSecondaryStream ? *fSecondaryStream : *fPrimaryStream;
    const int64_t headerSize = header.getSize();
    const int64_t primarySize = fPrimaryStream->getSize();
    fSecondarySize = fSecondaryStream ? fSecondaryStream->getSize() : 0;

    auto readExactly = [&](int64_t iCount, uint8_t* oBuffer, const char* iWhat) {
        if (iCount == 0)
            return;
        if (header.read(iCount, oBuffer) != iCount)
            rejectFile(std::string(iWhat) + " is cut short");
    };

    uint8_t bytes[kTQACHeaderSizeV2] = {0};
    if (headerSize < 4)
        rejectFile("the header is cut short");
    header.seek(0);
    readExactly(4, bytes, "the header");
    uint32_t signature = 0;
    // These four bytes alone decide for version 1. Otherwise they are ordinary bytes, and version
    // 2 is recognised by its own signature at offset 256.
    readUInt32BE(bytes, bytes + 4, signature);
    const bool version1 = signature == kTQACSignatureV1;

    int32_t channelMode = 0, numFrames = 0, indexOffset = 0, dataOffset = 0, dataLength = 0;
    uint32_t sampleRateBits = 0;
    if (version1)
    {
        if (headerSize < kTQACHeaderSizeV1)
            rejectFile("the header is cut short");
        readExactly(kTQACHeaderSizeV1 - 4, bytes + 4, "the header");
        // Starts after the signature; the seven fields from offset 4 end exactly at 32.
        cFieldReader fields{bytes + 4, bytes + kTQACHeaderSizeV1, true};
        channelMode = fields.nextSigned();
        numFrames = fields.nextSigned();
        fields.skip();
        fields.skip();
        sampleRateBits = fields.next();
        indexOffset = fields.nextSigned();
        dataOffset = fields.nextSigned();
    }
    else
    {
        if (headerSize < kTQACHeaderSizeV2)
            rejectFile("the header is cut short, or the signature is not one of a TQAC file");
        readExactly(kTQACHeaderSizeV2 - 4, bytes + 4, "the header");
        cFieldReader fields{bytes + kTQACSignatureOffsetV2, bytes + kTQACHeaderSizeV2, false};
        if (fields.next() != kTQACSignatureV2)
            rejectFile("the signature is not one of a TQAC file");
        channelMode = fields.nextSigned();
        numFrames = fields.nextSigned();
        fields.skip();
        fields.skip();
        sampleRateBits = fields.next();
        indexOffset = fields.nextSigned();
        fields.skip();
        dataOffset = fields.nextSigned();
        dataLength = fields.nextSigned();
    }

    if (channelMode != 1 && channelMode != 2)
    {
        // This case and a negative cluster offset throw std::exception, whereas rejectFile throws
        // xQZFormatException.
        logRejection("channel mode " + std::to_string(channelMode));
        THROW(std::exception());
    }
    fMono = channelMode == 1;
    fSampleRate = floatFromBits(sampleRateBits);
    if (numFrames < 0)
        rejectFile("negative frame count");
    fNumFrames = numFrames;
    fIndexOffset = indexOffset;
    fDataOffset = dataOffset;

    // Version 1 stores no data length. It comes from the primary stream even when the header is
    // read from a companion: a companion shorter than the file would give a data buffer too short
    // for the clusters beyond it.
    if (version1)
    {
        // Data after the index run to the end of the file; data before it run up to the index.
        // With primarySize 9000, index 32 and data 1056 give 7944 bytes; index 8000 and data 32
        // give 7968.
        const int64_t length = dataOffset > indexOffset ? primarySize - dataOffset
                                                        : static_cast<int64_t>(indexOffset) - dataOffset;
        if (length < 0 || length > std::numeric_limits<int32_t>::max())
            rejectFile("data region outside the file");
        dataLength = static_cast<int32_t>(length);
    }
    if (dataOffset < 0 || dataLength < 0 || static_cast<int64_t>(dataOffset) + dataLength > primarySize)
        rejectFile("data region outside the file");

    // Rounds up: 5000 frames need 7047 / 2048 = 3 clusters. No frames means no clusters, and the
    // index offset is then not checked.
    const int64_t clusters = (static_cast<int64_t>(numFrames) + kTQACFramesPerCluster - 1) / kTQACFramesPerCluster;
    const int64_t indexBytes = clusters * kTQACIndexRecordSize;
    if (clusters > 0 && (indexOffset < 0 || indexOffset + indexBytes > headerSize))
        rejectFile("cluster index outside the file");
    // Built at full size and moved in as a whole, since the atomic in each element can be neither
    // copied nor moved, as resize would require.
    fClusters = std::vector<cClusterInfo>(static_cast<size_t>(clusters));
    fDataLength = dataLength;

    if (clusters > 0)
    {
        std::vector<uint8_t> index(static_cast<size_t>(indexBytes));
        header.seek(indexOffset);
        readExactly(indexBytes, index.data(), "the cluster index");
        cFieldReader fields{index.data(), index.data() + index.size(), version1};
        for (size_t c = 0; c < fClusters.size(); ++c)
        {
            cClusterInfo& info = fClusters[c];
            info.fState.exchange(kClusterNotRequested);
            info.fReservedValue = floatFromBits(fields.next());
            info.fLevel = floatFromBits(fields.next());
            info.fOffset = fields.nextSigned();
            // The kinds are single bytes, independent of the byte order, so they are read
            // directly. The cursor then passes their whole 4-byte word, which completes the
            // 16-byte record.
            info.fFirstKind = fields.fCursor[0];
            info.fSecondKind = fields.fCursor[1];
            fields.fCursor += 4;
            if (info.fOffset < 0)
            {
                logRejection("cluster " + std::to_string(c) + " has a negative offset");
                THROW(std::exception());
            }
            // Strictly greater, so the earliest of equally loud clusters is kept.
            if (info.fLevel > fClusters[static_cast<size_t>(fLoudestCluster)].fLevel)
                fLoudestCluster = static_cast<int32_t>(c);
        }
        // Every cluster must lie inside the data region, after the one before it, with room for
        // its 32 blocks, so that loading and decoding stay inside fData.
        for (size_t c = 0; c < fClusters.size(); ++c)
        {
            // Needs a second pass, because clusterEnd looks at the offset of the next cluster.
            const cClusterInfo& info = fClusters[c];
            const std::string cluster = "cluster " + std::to_string(c);
            if (!isValidTQACKind(info.fFirstKind) || !isValidTQACKind(info.fSecondKind))
                rejectFile(cluster + " has the coding kinds " + std::to_string(info.fFirstKind) + "/" +
                           std::to_string(info.fSecondKind));
            const int64_t end = clusterEnd(c);
            if (info.fOffset > end)
                rejectFile(cluster + " lies beyond the next cluster or the data region");
            // Kinds 5/1 take 84 bytes a block, so 32 blocks need 2688. The last cluster must be
            // complete too, even when the frame count ends inside it.
            const int64_t needed =
                static_cast<int64_t>(kTQACBlocksPerCluster) * tqacBlockStride(info.fFirstKind, info.fSecondKind);
            if (end - info.fOffset < needed)
                rejectFile(cluster + " holds " + std::to_string(end - info.fOffset) + " bytes, not " +
                           std::to_string(needed));
        }
    }

    // Contents stay undefined until a cluster is loaded: clearing would touch every page of a
    // large streamed sample at once.
    fData.reset(new uint8_t[static_cast<size_t>(fDataLength)]);
}

int64_t cTQACReader::clusterEnd(size_t iCluster) const
{
    // Offsets count from fDataOffset. The range runs to the next cluster's offset, so it can
    // include spare bytes after the 32 blocks.
    return iCluster + 1 < fClusters.size() ? fClusters[iCluster + 1].fOffset : fDataLength;
}

float cTQACReader::getClusterLevel(int iCluster) const { return fClusters[static_cast<size_t>(iCluster)].fLevel; }

bool cTQACReader::areClustersLoaded(int iFirst, int iCount) const
{
    // An acquire load that finds kClusterLoaded also makes the bytes stored by loadCluster
    // visible. An empty range answers true.
    for (int c = iFirst; c < iFirst + iCount; ++c)
        if (fClusters[static_cast<size_t>(c)].fState.load(std::memory_order_acquire) != kClusterLoaded)
            return false;
    return true;
}

bool cTQACReader::prepareLoadRequest(int iPriority, int& ioFirst, int& ioCount, int& ioLookahead)
{
    const int clusters = getNumClusters();
    // With 10 clusters, ioFirst 8 and ioCount 5 leave a count of 2; a start past the last cluster
    // leaves 0.
    ioCount = std::max(0, std::min(ioCount, clusters - ioFirst));
    // Loaded, being loaded, or already wanted more urgently: nothing to ask for.
    while (ioCount > 0 && fClusters[static_cast<size_t>(ioFirst)].fState.load(std::memory_order_acquire) < iPriority)
    {
        // Trims the front only; a loaded cluster further in stays in the range. If 3 and 4 of
        // clusters 3 to 6 are loaded, the range becomes 5 and 6.
        ++ioFirst;
        --ioCount;
    }
    if (ioCount == 0)
    {
        ioLookahead = 0;
        return false;
    }
    // Lookahead follows the wanted clusters: of 10 clusters, first 5 and count 2 leave at most 3.
    ioLookahead = std::min(ioLookahead, clusters - ioFirst - ioCount);
    for (int c = ioFirst; c < ioFirst + ioCount + ioLookahead; ++c)
    {
        std::atomic<int32_t>& state = fClusters[static_cast<size_t>(c)].fState;
        // Lower values are more urgent, so a request may lower a state but not raise it.
        int32_t current = state.load(std::memory_order_acquire);
        // Not retried when it fails: the state changed meanwhile, and a load is never undone.
        if (current > iPriority)
            state.compare_exchange_strong(current, iPriority, std::memory_order_acq_rel);
    }
    return true;
}

bool cTQACReader::loadCluster(int iCluster)
{
    // Answers true when this call did the loading, false when the cluster was there already. Of
    // several threads calling for one cluster, the one that swaps in kClusterLoading reads and the
    // others wait.
    cClusterInfo& info = fClusters[static_cast<size_t>(iCluster)];
    std::atomic<int32_t>& state = info.fState;
    int32_t claimed = state.load(std::memory_order_acquire);
    for (;;)
    {
        if (claimed == kClusterLoaded)
            return false;
        if (claimed == kClusterLoading)
        {
            // Another thread is reading it; the bytes are there once it reports them loaded.
            std::this_thread::yield();
            claimed = state.load(std::memory_order_acquire);
            continue;
        }
        // On success claimed keeps the earlier state, which the catch block needs. On failure,
        // which the weak form may also report spuriously, it holds the current state and the loop
        // looks again.
        if (state.compare_exchange_weak(claimed, kClusterLoading, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
            break;
    }

    const int64_t begin = info.fOffset;
    const int64_t count = clusterEnd(static_cast<size_t>(iCluster)) - begin;
    const int64_t end = fDataOffset + begin + count;
    try
    {
        if (count > 0)
        {
            // The companion serves a cluster just when it holds it to the last byte; one that
            // crosses its end is read whole from the primary stream. Both use the same offsets.
            iQZResourceInputStream& stream =
                fSecondaryStream && end <= fSecondarySize ? *fSecondaryStream : *fPrimaryStream;
            const int64_t done = stream.readAt(fDataOffset + begin, count, fData.get() + begin);
            if (done != count)
            {
                LOG_ERROR("TQAC cluster %d: read %lld of %lld bytes", iCluster, static_cast<long long>(done),
                          static_cast<long long>(count));
                THROW(xQZEOFException("End of file error (TQAC cluster cut short)"));
            }
        }
    }
    catch (...)
    {
        // Back to its request, so that a later call may try again.
        state.store(claimed, std::memory_order_release);
        // Threads waiting above now see the restored request and try the read themselves; left at
        // kClusterLoading, they would wait for ever.
        throw;
    }
    // The release half publishes the bytes in fData to acquire loads that find kClusterLoaded.
    state.exchange(kClusterLoaded, std::memory_order_acq_rel);
    return true;
}

int cTQACReader::decodeCluster(int iCluster, int iFirstBlock, int iBlockCount, float* oLeft, float* oRight) const
{
    // The state is not looked at here: the caller must know that the cluster is loaded, or its
    // part of fData is still undefined.
    const cClusterInfo& info = fClusters[static_cast<size_t>(iCluster)];
    // From block 30, a request for 8 is cut to the 2 that remain.
    const int blocks = std::min(iBlockCount, kTQACBlocksPerCluster - iFirstBlock);
    // Blocks have one size within a cluster and share no sums, so decoding can start at any of
    // them: with kinds 5/1, block 3 lies 252 bytes in.
    const uint8_t* start =
        fData.get() + info.fOffset + static_cast<ptrdiff_t>(iFirstBlock) * tqacBlockStride(info.fFirstKind, info.fSecondKind);
    decodeTQACBlocks(start, blocks, info.fFirstKind, info.fSecondKind, oLeft, oRight);
    return blocks;
}

std::vector<float> cTQACReader::decodeAll(bool iMixToMono)
{
    // The result holds all left values and then all right ones, not interleaved. Whole clusters
    // come back, so 5000 frames yield 6144 values a channel.
    const size_t clusters = fClusters.size();
    const bool separateRight = !fMono && !iMixToMono;
    std::vector<float> result, right;
    result.reserve(clusters * kTQACFramesPerCluster * (separateRight ? 2 : 1));
    if (separateRight)
        right.reserve(clusters * kTQACFramesPerCluster);
    // Everything is loaded before decoding starts; loadCluster also waits for clusters that
    // another thread is reading.
    for (size_t c = 0; c < clusters; ++c)
        if (fClusters[c].fState.load(std::memory_order_acquire) != kClusterLoaded)
            loadCluster(static_cast<int>(c));

    std::vector<float> left(kTQACFramesPerCluster), rightCluster(kTQACFramesPerCluster);
    for (size_t c = 0; c < clusters; ++c)
    {
        decodeCluster(static_cast<int>(c), 0, kTQACBlocksPerCluster, left.data(), rightCluster.data());
        if (fMono)
        {
            result.insert(result.end(), left.begin(), left.end());
        }
        else if (iMixToMono)
        {
            // The mean of M + S and M - S is M, up to rounding.
            for (int i = 0; i < kTQACFramesPerCluster; ++i)
                result.push_back((left[static_cast<size_t>(i)] + rightCluster[static_cast<size_t>(i)]) * 0.5f);
        }
        else
        {
            result.insert(result.end(), left.begin(), left.end());
            right.insert(right.end(), rightCluster.begin(), rightCluster.end());
        }
    }
    if (separateRight)
        result.insert(result.end(), right.begin(), right.end());
    return result;
}
