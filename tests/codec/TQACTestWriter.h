#pragma once
// A TQAC writer for the tests and benchmarks (the system itself only reads the format): packs
// hand-chosen codes, encodes audio into every pair of coding kinds, and lays out files of both
// header versions with the index before or after the data.

#include <array>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace TQACTest
{
    // One channel of one block as stored: its header indices and 64 codes below 2^width.
    struct cChannelCodes
    {
        uint8_t fStepIndex = 30;
        uint8_t fBaseIndex = 0;
        std::array<uint8_t, 64> fCodes{};
    };

    // Appends one block: the headers of the present channels, then 16 groups of 4 frames, each the
    // first channel's codes then the second's, packed from the most significant bit.
    void appendBlock(std::vector<uint8_t>& ioBytes, int iFirstKind, int iSecondKind, const cChannelCodes& iFirst,
                     const cChannelCodes& iSecond);

    // Header indices and codes that bring the channel's decoded block closest to the 64 target
    // values, worked out against the decoder's own arithmetic (so running sums do not drift).
    cChannelCodes encodeChannel(int iKind, const float* iTarget);

    struct cIndexRecord
    {
        float fReservedValue = 0.0f;
        float fLevel = 0.0f;
        int32_t fOffset = 0;
        uint8_t fFirstKind = 0;
        uint8_t fSecondKind = 0;
    };

    struct cFileSpec
    {
        int fVersion = 2;
        int32_t fChannelMode = 2;
        int32_t fNumFrames = 0;
        float fSampleRate = 44100.0f;
        bool fIndexBeforeData = true;
        std::vector<cIndexRecord> fIndex;
        std::vector<uint8_t> fData;
    };

    struct cWrittenFile
    {
        std::vector<uint8_t> fBytes;
        int32_t fIndexOffset = 0;
        int32_t fDataOffset = 0;
        int fHeaderSize = 0;
        bool fBigEndian = false;

        // Overwrites a 32-bit field in the file's byte order.
        void patch32(size_t iOffset, uint32_t iValue);
        // Offset of a header field by its offset within the version 1 field list (channelMode = 4,
        // numFrames = 8, sampleRate = 20, indexOffset = 24, dataOffset = 28); version 2 adds 256,
        // and from dataOffset on one more word.
        size_t headerField(size_t iVersion1Offset) const;
        size_t indexField(size_t iCluster, size_t iFieldOffset) const;
    };

    cWrittenFile writeFile(const cFileSpec& iSpec);

    // Kinds of each cluster, by cluster index.
    using tKindChooser = std::function<std::pair<int, int>(int)>;

    // Encodes planar audio; an empty right channel makes a mono file (second kind 0).
    cFileSpec encodeAudio(const std::vector<float>& iLeft, const std::vector<float>& iRight,
                          const tKindChooser& iKinds, int iVersion = 2, float iSampleRate = 44100.0f);

    // A cluster's stored bytes from 32 blocks of given codes, every block the same.
    std::vector<uint8_t> repeatBlock(int iFirstKind, int iSecondKind, const cChannelCodes& iFirst,
                                     const cChannelCodes& iSecond);
}
