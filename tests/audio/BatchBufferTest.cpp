/*
 * Pins down the audio batch buffer and the float helpers under it: the memory layout, how samples
 * and gain combine in copy and mix, and when two buffers may swap storage. The tests read the
 * public fields directly, because samples are stored apart from the gain that scales them and both
 * have to be right. A gain of 0 marks silence whatever the samples hold, which is why some cases
 * expect old samples to survive.
 */
#include "AudioTestSupport.h"

#include <cstdint>

using Block::cAudioBatchBuffer;

TEST(BatchBuffer, StorageIsAlignedWithChannelsOneBatchApart)
{
    cAudioBatchBuffer batch(3);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(batch.fStorage) % 16, 0u);
    auto* base = static_cast<unsigned char*>(batch.fStorage);
    // One batch is 64 floats of 4 bytes, so channel c starts at byte 256 * c and the pointer table
    // at byte 768.
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(reinterpret_cast<unsigned char*>(batch.fChannels[c]), base + 256 * c);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(batch.fChannels), base + 3 * 256) << "the table follows the samples";

    batch.fChannels[0][5] = 7.0f;
    batch.setNumChannels(2);  // shrinking keeps the storage and the samples
    EXPECT_EQ(batch.fCapacity, 3);
    EXPECT_EQ(batch.fChannels[0][5], 7.0f);
    batch.setNumChannels(5);
    EXPECT_EQ(batch.fCapacity, 5);
    EXPECT_EQ(batch.fNumChannels, 5);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(batch.fStorage) % 16, 0u);
}

TEST(BatchBuffer, CopyAndMixFollowTheGainRules)
{
    struct cCase
    {
        const char* fName;
        bool fMix;
        float fDstValue, fDstGain, fSrcValue, fSrcGain;
        float fExpectValue, fExpectGain;
    };
    // In the weighted row the gains are folded into the samples: 0.5 * 1 + 1 * 2 = 2.5, and the
    // result then carries gain 1.
    const cCase cases[] = {
        {"equal gains add and keep the gain", true, 1.0f, 0.5f, 2.0f, 0.5f, 3.0f, 0.5f},
        {"different gains weight and give gain 1", true, 1.0f, 0.5f, 2.0f, 1.0f, 0.5f * 1.0f + 2.0f, 1.0f},
        {"silent source leaves the destination", true, 1.0f, 0.5f, 2.0f, 0.0f, 1.0f, 0.5f},
        {"silent destination copies", true, 1.0f, 0.0f, 2.0f, 0.75f, 2.0f, 0.75f},
        {"copy takes samples and gain", false, 1.0f, 1.0f, 2.0f, 0.25f, 2.0f, 0.25f},
        {"copy of silence keeps the samples, silent", false, 1.0f, 1.0f, 2.0f, 0.0f, 1.0f, 0.0f},
    };
    for (const cCase& c : cases)
    {
        cAudioBatchBuffer dst(2);
        cAudioBatchBuffer src(2);
        AudioTest::fill(dst, c.fDstValue, c.fDstGain);
        AudioTest::fill(src, c.fSrcValue, c.fSrcGain);
        if (c.fMix)
            dst.mixFrom(src);
        else
            dst.copyFrom(src);
        EXPECT_FLOAT_EQ(dst.fGain, c.fExpectGain) << c.fName;
        for (int channel = 0; channel < 2; ++channel)
            for (int k = 0; k < Block::kBatchFrames; ++k)
                ASSERT_FLOAT_EQ(dst.fChannels[channel][k], c.fExpectValue) << c.fName;
    }
}

TEST(BatchBuffer, ChannelCountsAndFlagsAcrossCopyAndMix)
{
    cAudioBatchBuffer wide(3);
    cAudioBatchBuffer narrow(1);
    AudioTest::fill(wide, 5.0f, 1.0f);
    AudioTest::fill(narrow, 2.0f, 1.0f);
    narrow.fFlag = false;
    wide.fFlag = true;
    wide.mixFrom(narrow);
    EXPECT_FALSE(wide.fFlag) << "mixing and-combines the flags";
    EXPECT_EQ(wide.fChannels[0][0], 7.0f);
    EXPECT_EQ(wide.fChannels[2][0], 5.0f) << "channels beyond the common count stay";

    // The flag of wide is false here, so true afterwards proves that copying overwrites it;
    // and-combining would have left false.
    narrow.fFlag = true;
    wide.copyFrom(narrow);
    EXPECT_TRUE(wide.fFlag);
    EXPECT_EQ(wide.fChannels[0][63], 2.0f);
    EXPECT_EQ(wide.fChannels[1][0], 0.0f) << "copy zeroes the channels the source lacks";
    EXPECT_EQ(wide.fChannels[2][63], 0.0f);
}

TEST(BatchBuffer, FloatHelpersHandleEveryTailLength)
{
    float a[37], b[37], out[38];
    for (int k = 0; k < 37; ++k)
    {
        a[k] = static_cast<float>(k);
        b[k] = 100.0f * static_cast<float>(k);
    }
    // The counts lie below, on and above multiples of 4 and 16, for example 21 = 16 + 4 + 1, so
    // that loops working in groups also have to finish their remainders.
    for (int count : {0, 1, 4, 15, 16, 17, 21, 37})
    {
        out[count] = -1.0f;
        EXPECT_EQ(Block::addBuffers(count, out, a, b), out);
        for (int k = 0; k < count; ++k)
            ASSERT_EQ(out[k], 101.0f * static_cast<float>(k)) << count;
        Block::addFloats(count, out, a, a);
        for (int k = 0; k < count; ++k)
            ASSERT_EQ(out[k], 2.0f * static_cast<float>(k)) << count;
        Block::copyFloats(count, out, b);
        for (int k = 0; k < count; ++k)
            ASSERT_EQ(out[k], b[k]) << count;
        EXPECT_EQ(out[count], -1.0f) << "nothing written past the count " << count;
    }
    void* memory = Block::allocAlignedStorage(20);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 16, 0u);
    Block::freeAlignedStorage(&memory);
    void* none = nullptr;
    Block::freeAlignedStorage(&none);
}

TEST(BatchBuffer, StorageIsExchangedOnlyBetweenWholeOwnBatches)
{
    cAudioBatchBuffer a(2);
    cAudioBatchBuffer b(2);
    a.fChannels[1][3] = 7.0f;
    a.fGain = 1.0f;
    b.fGain = 0.0f;
    // Kept from before the exchange: finding the same address in b shows that the storage moved
    // and no samples were copied.
    float* const aSamples = a.fChannels[1];
    ASSERT_TRUE(a.exchangeStorage(b));
    EXPECT_EQ(b.fChannels[1], aSamples);
    EXPECT_EQ(b.fChannels[1][3], 7.0f);
    EXPECT_EQ(b.fGain, 1.0f);
    EXPECT_EQ(a.fGain, 0.0f);

    // A window, even one of every channel from the first, keeps its storage where it is.
    {
        // The window blocks the exchange from either side, and only while it exists: after this
        // scope ends the same call succeeds.
        const Block::cChannelWindow window(a, 0, 2);
        EXPECT_FALSE(a.exchangeStorage(b));
        EXPECT_FALSE(b.exchangeStorage(a));
    }
    EXPECT_TRUE(a.exchangeStorage(b));

    // Both buffers have 2 channels in use, so the capacity of 4 against 2 is the sole reason for
    // the refusal.
    cAudioBatchBuffer wide(4);
    wide.setNumChannels(2);
    EXPECT_FALSE(wide.exchangeStorage(b)) << "capacities differ";
    cAudioBatchBuffer mono(1);
    EXPECT_FALSE(mono.exchangeStorage(b)) << "channel counts differ";
}
