/*
 * Builds TQAC files in memory, from hand-chosen codes or from audio. encodeAudio cuts planar
 * samples into clusters and blocks, encodeChannel searches header indices and codes for each
 * channel, and appendBlock packs them into the data while an index record keeps the cluster's
 * offset and kinds. writeFile then lays header, index and data into one buffer, in which the
 * cWrittenFile helpers find fields for a test to overwrite. The encoder replays the decoder's sums
 * as it goes, so a change to the decoding arithmetic has to be made here too.
 */
#include "TQACTestWriter.h"

#include "tavrin/codec/TQACFormat.h"
#include "tavrin/codec/TQACTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace TQACTest
{
    namespace
    {
        // Four codes always fill iWidth / 2 whole bytes: the 4-bit codes 1, 2, 3, 4 become 0x1234
        // and are stored as 0x12, 0x34. At 8 bits they use the full 32-bit word.
        void putCodes(std::vector<uint8_t>& ioBytes, int iWidth, const uint8_t* iCodes)
        {
            uint32_t bits = 0;
            // The mask drops bits above the width, so an oversized code cannot spill into its
            // neighbour.
            for (int i = 0; i < 4; ++i)
                bits = (bits << iWidth) | (iCodes[i] & ((1u << iWidth) - 1));
            for (int byte = iWidth / 2 - 1; byte >= 0; --byte)
                ioBytes.push_back(static_cast<uint8_t>(bits >> (8 * byte)));
        }

        // Copies the bit pattern rather than converting the number; memcpy avoids the undefined
        // behaviour of reading a float through an integer pointer.
        uint32_t floatBits(float iValue)
        {
            uint32_t bits;
            std::memcpy(&bits, &iValue, sizeof(bits));
            return bits;
        }

        // Overwrites four bytes in place and never grows the buffer, so iOffset + 4 must lie
        // within it.
        void put32(std::vector<uint8_t>& ioBytes, size_t iOffset, uint32_t iValue, bool iBigEndian)
        {
            for (int i = 0; i < 4; ++i)
            {
                const int shift = iBigEndian ? 24 - 8 * i : 8 * i;
                ioBytes[iOffset + static_cast<size_t>(i)] = static_cast<uint8_t>(iValue >> shift);
            }
        }

        // Decoded values of one channel for given header indices and a code choice made step by
        // step against the values decoded so far; answers the largest error.
        float trackTarget(int iKind, int iStepIndex, int iBaseIndex, const float* iTarget, uint8_t* oCodes)
        {
            const int width = tqacCodeWidth(iKind);
            const int order = tqacIntegrationOrder(iKind);
            const int maxCode = (1 << width) - 1;
            const float negativeBias = -static_cast<float>(maxCode) * 0.5f;
            const float step = kTQACStepTable()[static_cast<size_t>(iStepIndex)] *
                               kTQACKindStepFactor[static_cast<size_t>(iKind)];
            const float base = kTQACBaseTable()[static_cast<size_t>(iBaseIndex)];
            float value = base, slope = 0.0f, worst = 0.0f;
            for (int n = 0; n < 64; ++n)
            {
                // The residual that would hit the target exactly. Order 0 measures from the fixed
                // base, order 1 from the last decoded value, and order 2 also takes off the slope,
                // which is added again in this frame anyway.
                float wanted = iTarget[n] - base;
                if (order == 1)
                    wanted = iTarget[n] - value;
                else if (order == 2)
                    wanted = (iTarget[n] - value) - slope;
                // Inverts the residual formula. For 4-bit codes with step 0.5, a wanted 1.2 gives
                // 2.4 + 7.5 = 9.9, so code 10, which decodes to 1.25.
                const long code = std::lround(wanted / step - negativeBias);
                // A jump too large for the width takes the outermost code. With order 1 or 2 the
                // following frames make up the rest, since they measure against the decoded value
                // and not the target.
                const int clamped = static_cast<int>(std::min<long>(maxCode, std::max<long>(0, code)));
                oCodes[n] = static_cast<uint8_t>(clamped);
                const float residual = (static_cast<float>(clamped) + negativeBias) * step;
                if (order == 0)
                {
                    value = residual + base;
                }
                else if (order == 1)
                {
                    value = value + residual;
                }
                else
                {
                    slope = slope + residual;
                    value = value + slope;
                }
                worst = std::max(worst, std::fabs(value - iTarget[n]));
            }
            return worst;
        }

        // Linear search over the whole table, so it needs no sorted order; on a tie the lower
        // index stays.
        int nearestBase(float iValue)
        {
            int best = 0;
            for (int i = 1; i < kTQACTableSize; ++i)
                if (std::fabs(kTQACBaseTable()[static_cast<size_t>(i)] - iValue) <
                    std::fabs(kTQACBaseTable()[static_cast<size_t>(best)] - iValue))
                    best = i;
            return best;
        }
    }

    void appendBlock(std::vector<uint8_t>& ioBytes, int iFirstKind, int iSecondKind, const cChannelCodes& iFirst,
                     const cChannelCodes& iSecond)
    {
        // A channel of kind 0 gets neither header bytes nor codes. The pairs hold pointers so that
        // the 64 codes are not copied.
        for (const auto& [kind, channel] : {std::pair{iFirstKind, &iFirst}, std::pair{iSecondKind, &iSecond}})
            if (kind != 0)
            {
                ioBytes.push_back(channel->fStepIndex);
                ioBytes.push_back(channel->fBaseIndex);
            }
        // With a 4-bit first and an 8-bit second channel, each group takes 2 + 4 bytes and the
        // block 4 + 16 * 6 = 100.
        for (int group = 0; group < 16; ++group)
        {
            if (iFirstKind != 0)
                putCodes(ioBytes, tqacCodeWidth(iFirstKind), iFirst.fCodes.data() + 4 * group);
            if (iSecondKind != 0)
                putCodes(ioBytes, tqacCodeWidth(iSecondKind), iSecond.fCodes.data() + 4 * group);
        }
    }

    // Fixes the base first and then searches for the step, keeping the candidate with the smallest
    // worst-case error. iTarget must hold 64 values unless the kind is 0, which returns the
    // default indices and codes untouched.
    cChannelCodes encodeChannel(int iKind, const float* iTarget)
    {
        cChannelCodes result;
        if (iKind == 0)
            return result;
        const int order = tqacIntegrationOrder(iKind);
        const float low = *std::min_element(iTarget, iTarget + 64);
        const float high = *std::max_element(iTarget, iTarget + 64);
        // Order 0 adds the same base to every frame, so the middle of the range keeps the
        // residuals small. The other orders start their sum at the base, so it should lie near the
        // first target.
        const int baseIndex = nearestBase(order == 0 ? (low + high) * 0.5f : iTarget[0]);
        // Starting at infinity lets the first finite error win, whatever its size.
        float best = std::numeric_limits<float>::infinity();
        uint8_t codes[64];
        auto tryStep = [&](int iStepIndex) {
            const float error = trackTarget(iKind, iStepIndex, baseIndex, iTarget, codes);
            if (error < best)
            {
                best = error;
                result.fStepIndex = static_cast<uint8_t>(iStepIndex);
                result.fBaseIndex = static_cast<uint8_t>(baseIndex);
                std::copy(codes, codes + 64, result.fCodes.begin());
            }
        };
        // Every eighth step first, then the neighbours of the best one.
        for (int stepIndex = 0; stepIndex < kTQACTableSize; stepIndex += 8)
            tryStep(stepIndex);
        // Copied out because tryStep changes fStepIndex during the second pass, which would
        // otherwise move the loop's own limit.
        const int coarse = result.fStepIndex;
        // Seven to each side fills the gap up to the next coarse candidates: after 40 it tries 33
        // to 47. The limits keep the index inside the table.
        for (int stepIndex = std::max(0, coarse - 7); stepIndex <= std::min(kTQACTableSize - 1, coarse + 7); ++stepIndex)
            tryStep(stepIndex);
        return result;
    }

    // Each block brings its own headers and starts with slope 0, so equal bytes decode to equal
    // output in every block.
    std::vector<uint8_t> repeatBlock(int iFirstKind, int iSecondKind, const cChannelCodes& iFirst,
                                     const cChannelCodes& iSecond)
    {
        std::vector<uint8_t> bytes;
        for (int block = 0; block < kTQACBlocksPerCluster; ++block)
            appendBlock(bytes, iFirstKind, iSecondKind, iFirst, iSecond);
        return bytes;
    }

    void cWrittenFile::patch32(size_t iOffset, uint32_t iValue) { put32(fBytes, iOffset, iValue, fBigEndian); }

    // Up to offset 24 version 2 just shifts the fields; 28 lands at kTQACSignatureOffsetV2 + 32
    // because of the extra word. fBigEndian stands for version 1 here, so it must be set before
    // the call.
    size_t cWrittenFile::headerField(size_t iVersion1Offset) const
    {
        if (fBigEndian)
            return iVersion1Offset;
        return kTQACSignatureOffsetV2 + iVersion1Offset + (iVersion1Offset >= 28 ? 4 : 0);
    }

    // Relies on fIndexOffset, which writeFile sets before it fills in the records.
    size_t cWrittenFile::indexField(size_t iCluster, size_t iFieldOffset) const
    {
        return static_cast<size_t>(fIndexOffset) + iCluster * kTQACIndexRecordSize + iFieldOffset;
    }

    // Computes the layout, fills a zeroed buffer and copies the data in. Values from the spec are
    // written as given, without checks, so a test can also describe a file that contradicts
    // itself.
    cWrittenFile writeFile(const cFileSpec& iSpec)
    {
        cWrittenFile file;
        // Version 1 is the big-endian form; any other number produces the version 2 layout.
        file.fBigEndian = iSpec.fVersion == 1;
        file.fHeaderSize = file.fBigEndian ? kTQACHeaderSizeV1 : kTQACHeaderSizeV2;
        const int32_t indexBytes = static_cast<int32_t>(iSpec.fIndex.size()) * kTQACIndexRecordSize;
        const int32_t dataBytes = static_cast<int32_t>(iSpec.fData.size());
        file.fIndexOffset = iSpec.fIndexBeforeData ? file.fHeaderSize : file.fHeaderSize + dataBytes;
        file.fDataOffset = iSpec.fIndexBeforeData ? file.fHeaderSize + indexBytes : file.fHeaderSize;
        // The full size is needed up front because put32 writes in place. Header and index bytes
        // that are not written below stay 0.
        file.fBytes.assign(static_cast<size_t>(file.fHeaderSize + indexBytes + dataBytes), 0);

        const bool big = file.fBigEndian;
        if (big)
            put32(file.fBytes, 0, kTQACSignatureV1, true);
        else
            put32(file.fBytes, kTQACSignatureOffsetV2, kTQACSignatureV2, false);
        put32(file.fBytes, file.headerField(4), static_cast<uint32_t>(iSpec.fChannelMode), big);
        put32(file.fBytes, file.headerField(8), static_cast<uint32_t>(iSpec.fNumFrames), big);
        put32(file.fBytes, file.headerField(20), floatBits(iSpec.fSampleRate), big);
        put32(file.fBytes, file.headerField(24), static_cast<uint32_t>(file.fIndexOffset), big);
        put32(file.fBytes, file.headerField(28), static_cast<uint32_t>(file.fDataOffset), big);
        // Version 2 also stores the data size, in the word right after the data offset.
        if (!big)
            put32(file.fBytes, file.headerField(28) + 4, static_cast<uint32_t>(dataBytes), false);

        for (size_t c = 0; c < iSpec.fIndex.size(); ++c)
        {
            const cIndexRecord& record = iSpec.fIndex[c];
            put32(file.fBytes, file.indexField(c, 0), floatBits(record.fReservedValue), big);
            put32(file.fBytes, file.indexField(c, 4), floatBits(record.fLevel), big);
            // Stored as given, counted from the start of the data, so the same record fits with
            // the index before or after it.
            put32(file.fBytes, file.indexField(c, 8), static_cast<uint32_t>(record.fOffset), big);
            file.fBytes[file.indexField(c, 12)] = record.fFirstKind;
            file.fBytes[file.indexField(c, 13)] = record.fSecondKind;
        }
        std::copy(iSpec.fData.begin(), iSpec.fData.end(), file.fBytes.begin() + file.fDataOffset);
        return file;
    }

    // Codes each cluster with the kinds iKinds returns for it. A right channel that is not empty
    // must be at least as long as the left, whose length sets the frame count.
    cFileSpec encodeAudio(const std::vector<float>& iLeft, const std::vector<float>& iRight,
                          const tKindChooser& iKinds, int iVersion, float iSampleRate)
    {
        const bool mono = iRight.empty();
        cFileSpec spec;
        spec.fVersion = iVersion;
        spec.fChannelMode = mono ? 1 : 2;
        spec.fNumFrames = static_cast<int32_t>(iLeft.size());
        spec.fSampleRate = iSampleRate;
        // Rounds up: one frame beyond a full cluster makes two clusters, and no frames make none.
        const int clusters = (spec.fNumFrames + kTQACFramesPerCluster - 1) / kTQACFramesPerCluster;
        for (int c = 0; c < clusters; ++c)
        {
            auto [firstKind, secondKind] = iKinds(c);
            if (mono)
                secondKind = 0;
            cIndexRecord record;
            // Taken before the blocks are appended, so it points at the cluster's first byte.
            record.fOffset = static_cast<int32_t>(spec.fData.size());
            record.fFirstKind = static_cast<uint8_t>(firstKind);
            record.fSecondKind = static_cast<uint8_t>(secondKind);
            for (int block = 0; block < kTQACBlocksPerCluster; ++block)
            {
                float mid[64] = {}, side[64] = {};
                for (int n = 0; n < 64; ++n)
                {
                    const size_t frame = static_cast<size_t>(c) * kTQACFramesPerCluster + block * 64 + n;
                    // Frames past the end keep the zeros set above, which pads the last cluster
                    // with silence.
                    if (frame >= iLeft.size())
                        continue;
                    const float left = iLeft[frame], right = mono ? 0.0f : iRight[frame];
                    // Halving undoes the decoder's sum and difference: left 0.75 and right 0.25
                    // give mid 0.5 and side 0.25, which add up to 0.75 and subtract to 0.25.
                    mid[n] = mono ? left : (left + right) * 0.5f;
                    side[n] = mono ? 0.0f : (left - right) * 0.5f;
                    // The peak of the input over the whole cluster, taken before coding and also
                    // when both kinds are 0.
                    record.fLevel = std::max(record.fLevel, std::max(std::fabs(left), std::fabs(right)));
                }
                // A cluster with no coded channel adds no bytes but still gets its record, so its
                // offset equals that of the next cluster.
                if (firstKind == 0 && secondKind == 0)
                    continue;
                // With only one channel coded, it carries what that channel's output needs.
                const float* firstTarget = mid;
                const float* secondTarget = firstKind == 0 ? mid : side;
                appendBlock(spec.fData, firstKind, secondKind, encodeChannel(firstKind, firstTarget),
                            encodeChannel(secondKind, secondTarget));
            }
            spec.fIndex.push_back(record);
        }
        return spec;
    }
}
