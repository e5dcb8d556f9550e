/*
 * Decodes TQAC blocks with scalar arithmetic, one code at a time. referenceDecodeFile walks the
 * index of a file spec and hands each cluster's bytes to referenceDecodeBlocks, which reads two
 * header bytes for each channel whose kind is not 0 and passes the codes on to
 * referenceDecodeBlock. There both channels become 64 values each, and their sum and difference
 * give left and right. The returned pointers stand just past the bytes consumed, which is how one
 * block finds the next.
 */
#include "TQACReferenceDecoder.h"

#include "tavrin/codec/TQACFormat.h"
#include "tavrin/codec/TQACTables.h"

namespace TQACTest
{
    namespace
    {
        // Code iIndex (0-3) of a group, most significant bits first: nibbles of 4-bit codes, fields of
        // the big-endian 24-bit word of 6-bit codes, bytes of 8-bit codes.
        int codeAt(const uint8_t* iGroup, int iWidth, int iIndex)
        {
            switch (iWidth)
            {
            case 4:
                return iIndex % 2 == 0 ? iGroup[iIndex / 2] >> 4 : iGroup[iIndex / 2] & 15;
            case 6:
            {
                // Bytes 0x04 0x20 0xC4 hold the codes 1, 2, 3, 4: index 2 shifts the word right by
                // 6 and keeps 3.
                const int word = (iGroup[0] << 16) | (iGroup[1] << 8) | iGroup[2];
                return (word >> (18 - 6 * iIndex)) & 63;
            }
            default:
                return iGroup[iIndex];
            }
        }

        void decodeChannel(const uint8_t* iResiduals, int iKind, int iGroupOffset, int iGroupBytes, float iStep,
                           float iBase, float iStartSlope, float* oValues)
        {
            for (int n = 0; n < 64; ++n)
                oValues[n] = 0.0f;
            // An absent channel stays all zeros, so the sum and difference in the caller pass the
            // other channel through unchanged apart from sign.
            if (iKind == 0)
                return;
            const int width = tqacCodeWidth(iKind);
            const int order = tqacIntegrationOrder(iKind);
            // Centres the codes around zero: 4-bit codes 0 to 15 become -7.5 to 7.5, so the
            // residual changes sign between 7 and 8.
            const float bias = static_cast<float>((1 << width) - 1) / 2.0f;
            float value = iBase, slope = iStartSlope;
            for (int n = 0; n < 64; ++n)
            {
                // Both channels share each group of 4 frames, so the stride is the bytes of both
                // and the offset skips the other channel's codes.
                const uint8_t* group = iResiduals + (n / 4) * iGroupBytes + iGroupOffset;
                const float residual = (static_cast<float>(codeAt(group, width, n % 4)) + -bias) * iStep;
                if (order == 0)
                {
                    value = residual + iBase;
                }
                else if (order == 1)
                {
                    // The base is the value before the first frame. With base 1 and two residuals
                    // of 0.25 the outputs are 1.25 and 1.5.
                    value = value + residual;
                }
                else
                {
                    // The slope moves before it is added, so a residual already counts in its own
                    // frame. From base 1 and slope 0, two residuals of 0.25 give 1.25 and 1.75.
                    slope = slope + residual;
                    value = value + slope;
                }
                oValues[n] = value;
            }
        }
    }

    const uint8_t* referenceDecodeBlock(const uint8_t* iData, int iFirstKind, int iSecondKind, float iFirstStep,
                                        float iSecondStep, float iFirstBase, float iSecondBase,
                                        float iFirstStartSlope, float iSecondStartSlope, float* oLeft,
                                        float* oRight)
    {
        const int firstBytes = tqacGroupBytes(iFirstKind), secondBytes = tqacGroupBytes(iSecondKind);
        const int groupBytes = firstBytes + secondBytes;
        float mid[64], side[64];
        decodeChannel(iData, iFirstKind, 0, groupBytes, iFirstStep, iFirstBase, iFirstStartSlope, mid);
        decodeChannel(iData, iSecondKind, firstBytes, groupBytes, iSecondStep, iSecondBase, iSecondStartSlope, side);
        for (int n = 0; n < 64; ++n)
        {
            oLeft[n] = mid[n] + side[n];
            oRight[n] = mid[n] - side[n];
        }
        return iData + 16 * groupBytes;
    }

    const uint8_t* referenceDecodeBlocks(const uint8_t* iData, int iBlockCount, int iFirstKind, int iSecondKind,
                                         float* oLeft, float* oRight)
    {
        const uint8_t* cursor = iData;
        for (int block = 0; block < iBlockCount; ++block)
        {
            // A channel of kind 0 has no header bytes, so its step and base stay 0 and the cursor
            // does not move for it.
            float steps[2] = {0.0f, 0.0f}, bases[2] = {0.0f, 0.0f};
            const int kinds[2] = {iFirstKind, iSecondKind};
            for (int channel = 0; channel < 2; ++channel)
                if (kinds[channel] != 0)
                {
                    steps[channel] = kTQACStepTable()[cursor[0]] * kTQACKindStepFactor[kinds[channel]];
                    bases[channel] = kTQACBaseTable()[cursor[1]];
                    cursor += 2;
                }
            cursor = referenceDecodeBlock(cursor, iFirstKind, iSecondKind, steps[0], steps[1], bases[0], bases[1],
                                          0.0f, 0.0f, oLeft + 64 * block, oRight + 64 * block);
        }
        return cursor;
    }

    void referenceDecodeFile(const cFileSpec& iSpec, std::vector<float>& oLeft, std::vector<float>& oRight)
    {
        // Whole clusters are produced whatever fNumFrames says; a caller comparing audio has to
        // cut the padding off itself.
        const size_t frames = iSpec.fIndex.size() * kTQACFramesPerCluster;
        oLeft.assign(frames, 0.0f);
        oRight.assign(frames, 0.0f);
        for (size_t c = 0; c < iSpec.fIndex.size(); ++c)
        {
            const cIndexRecord& record = iSpec.fIndex[c];
            referenceDecodeBlocks(iSpec.fData.data() + record.fOffset, kTQACBlocksPerCluster, record.fFirstKind,
                                  record.fSecondKind, oLeft.data() + c * kTQACFramesPerCluster,
                                  oRight.data() + c * kTQACFramesPerCluster);
        }
    }
}
