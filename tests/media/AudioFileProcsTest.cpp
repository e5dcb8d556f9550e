// The audio file procedures from Lua: the 24-bit WAV image they write, read back with libsndfile;
// file information and its error texts; comparison on channel 0; trimming by seconds; mixing in
// key order; export with gain, range, keep and remove; recordings from a real recorder pad.

#include "MediaProcTestSupport.h"

#include "codec/TQACTestWriter.h"
#include "platform/audio/recorders/RecorderAndPlaybackBlock.h"

#include <atomic>
#include <cmath>
#include <cstring>

using namespace QVR::Test;

namespace
{
    constexpr float kQuantum = 1.0f / 8388608.0f;  // one step of 24-bit PCM

    uint32_t le32(const std::string& iBytes, size_t iAt)
    {
        uint32_t value = 0;
        std::memcpy(&value, iBytes.data() + iAt, 4);
        return value;
    }
    uint16_t le16(const std::string& iBytes, size_t iAt)
    {
        uint16_t value = 0;
        std::memcpy(&value, iBytes.data() + iAt, 2);
        return value;
    }

    // Interleaved frames whose channel c at frame k is (k % 1000) / 2000 - c / 4: every frame differs.
    std::vector<float> ramp(int iChannels, int iFrames)
    {
        std::vector<float> values;
        for (int k = 0; k < iFrames; ++k)
            for (int c = 0; c < iChannels; ++c)
                values.push_back(float(k % 1000) / 2000.0f - float(c) / 4.0f);
        return values;
    }

    void expectFrames(const cSoundFile& iSound, const std::vector<float>& iSource, int iChannels, size_t iFirstFrame,
                      float iGain = 1.0f)
    {
        ASSERT_EQ(iSound.fChannels, iChannels);
        for (size_t i = 0; i < iSound.fInterleaved.size(); ++i)
            ASSERT_NEAR(iSound.fInterleaved[i], iSource[iFirstFrame * size_t(iChannels) + i] * iGain, kQuantum)
                << "value " << i;
    }

    // The recorder block's own pad over a ring the test fills.
    class cRingPad : public Block::RecordWaveFileHelper
    {
    public:
        cRingPad(const Model::tStore& iStore, const std::vector<float>& iLeft, const std::vector<float>& iRight)
            : fLeft(iLeft), fRight(iRight)
        {
            fStore = iStore;
            fWritePosition.store(0);
            setup(2, 48000, int32_t(fLeft.size()), fLeft.data(), fRight.data(), &fWritePosition, "Take");
        }
        ~cRingPad() { fStore->setNamedValue("Take", nullptr); }

        std::vector<float> fLeft, fRight;
        std::atomic<int32_t> fWritePosition;
    };

    class AudioFileProcs : public cMediaProcTest
    {
    };
}

TEST_F(AudioFileProcs, WavHeader24)
{
    for (int channels : {1, 2})
    {
        SCOPED_TRACE(channels);
        const std::vector<float> source = ramp(channels, 2 * 44100);
        writeFloatWav("Long.wav", channels, 44100, source);
        lua("cpp:proc('trimWavFile', 'app', 'Long.wav', 'app', 'Out/Trim.wav', false, 0.5, 1.5)");

        const std::string bytes = appFileBytes("Out/Trim.wav");
        ASSERT_GE(bytes.size(), 104u);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(le32(bytes, 4), bytes.size() - 8);
        EXPECT_EQ(bytes.substr(8, 4), "WAVE");
        EXPECT_EQ(bytes.substr(12, 4), "JUNK");
        EXPECT_EQ(le32(bytes, 16), 52u);
        EXPECT_EQ(bytes.substr(20, 52), std::string(52, '\0'));
        EXPECT_EQ(bytes.substr(72, 4), "fmt ");
        EXPECT_EQ(le32(bytes, 76), 16u);
        EXPECT_EQ(le16(bytes, 80), 1u);
        EXPECT_EQ(le16(bytes, 82), channels);
        EXPECT_EQ(le32(bytes, 84), 44100u);
        EXPECT_EQ(le32(bytes, 88), 44100u * channels * 3);
        EXPECT_EQ(le16(bytes, 92), channels * 3);
        EXPECT_EQ(le16(bytes, 94), 24u);
        EXPECT_EQ(bytes.substr(96, 4), "data");
        EXPECT_EQ(le32(bytes, 100), 44100u * channels * 3);
        EXPECT_EQ(bytes.size(), 104u + 44100u * channels * 3);

        // 44100 frames from frame 22050, as libsndfile reads them.
        const cSoundFile trimmed = readSound("Out/Trim.wav");
        EXPECT_EQ(trimmed.fFormat, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
        EXPECT_EQ(trimmed.frames(), 44100u);
        expectFrames(trimmed, source, channels, 22050);
    }
}

TEST_F(AudioFileProcs, TrimRangesAreClampedToTheSample)
{
    const std::vector<float> source = ramp(1, 1000);
    writeFloatWav("Short.wav", 1, 1000, source);
    struct cCase
    {
        const char* fRange;
        size_t fFrames;
        size_t fFirst;
    };
    // Seconds at 1000 Hz; the part of the range within the sample is written.
    for (const cCase& test : {cCase{"-0.5, 0.25", 250, 0}, cCase{"0.75, 3", 250, 750}, cCase{"2, 3", 0, 0},
                              cCase{"0.5, 0.25", 0, 0}, cCase{"0.1, 0.3", 200, 100}})
    {
        SCOPED_TRACE(test.fRange);
        lua(std::string("cpp:proc('trimWavFile', 'app', 'Short.wav', 'app', 'T.wav', false, ") + test.fRange + ")");
        const cSoundFile trimmed = readSound("T.wav");
        EXPECT_EQ(trimmed.frames(), test.fFrames);
        expectFrames(trimmed, source, 1, test.fFirst);
    }
    EXPECT_NE(scriptError("cpp:proc('trimWavFile', 'app', 'Short.wav', 'app', 'T.wav', false, 0.1)"), "");
}

TEST_F(AudioFileProcs, WaveFileInfoReportsEveryFailureAsText)
{
    writeFloatWav("Info.wav", 2, 22050, ramp(2, 300));
    writeSound("take.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 44100, ramp(1, 10));
    TQACTest::cFileSpec spec = TQACTest::encodeAudio(std::vector<float>(2048, 0.1f), std::vector<float>(2048, 0.2f),
                                                     [](int iCluster) { return std::make_pair(1 + iCluster % 9, 2); },
                                                     2, 32000.0f);
    const std::vector<uint8_t> tqac = TQACTest::writeFile(spec).fBytes;
    writeFile(fApp + "Kick.tqac", std::string(tqac.begin(), tqac.end()));

    lua("function info(path) local t, e = cpp:proc('getWaveFileInfo', 'app', path, false)\n"
        "  return tostring(t.samplerate) .. ' ' .. tostring(t.channels) .. ' ' .. tostring(t.numsamples) .. ' | ' .. "
        "tostring(e) end");
    EXPECT_EQ(luaValue("return info('Info.wav')").asString(), "22050 2 300 | nil");
    EXPECT_EQ(luaValue("return info('Kick.tqac')").asString(), "32000 2 2048 | nil");
    EXPECT_EQ(luaValue("return info('Gone.wav')").asString(), "nil nil nil | Could not find wave file: Gone.wav");
    EXPECT_EQ(luaValue("return info('take.aif')").asString(),
              "nil nil nil | Could not get wave file info. Reason: getAudioSampleInfoFromTavrinResource: not a .tqac "
              "or .wav file: take.aif");
    // While it runs, the callback context names the procedure; afterwards it is as before.
    EXPECT_EQ(stringOf("TavrinCallbackContext").find("procGetWaveFileInfo"), std::string::npos);
}

TEST_F(AudioFileProcs, CompareLooksAtChannelZeroOnly)
{
    std::vector<float> a = ramp(2, 500), rightDiffers = a, leftDiffers = a;
    for (size_t k = 0; k < 500; ++k)
        rightDiffers[2 * k + 1] += 0.5f;
    leftDiffers[2 * 123] += 0.25f;
    writeFloatWav("A.wav", 2, 44100, a);
    writeFloatWav("Right.wav", 2, 44100, rightDiffers);
    writeFloatWav("Left.wav", 2, 44100, leftDiffers);
    writeFloatWav("Longer.wav", 2, 44100, ramp(2, 501));
    writeFloatWav("Mono.wav", 1, 44100, ramp(1, 500));
    writeFloatWav("Empty.wav", 2, 44100, {});
    struct cCase
    {
        const char* fOther;
        double fResult;
    };
    for (const cCase& test : {cCase{"A.wav", 0.0}, cCase{"Right.wav", 0.0}, cCase{"Left.wav", 0.25},
                              cCase{"Longer.wav", 1.0}, cCase{"Mono.wav", 1.0}})
    {
        SCOPED_TRACE(test.fOther);
        EXPECT_FLOAT_EQ(float(luaValue(std::string("return cpp:proc('compareWavFiles', 'app', 'A.wav', false, 'app', '") +
                                       test.fOther + "', false)")
                                  .asNumber()),
                        float(test.fResult));
    }
    EXPECT_EQ(luaValue("return cpp:proc('compareWavFiles', 'app', 'Empty.wav', false, 'app', 'Empty.wav', false)")
                  .asNumber(),
              1.0);
    EXPECT_NE(scriptError("cpp:proc('compareWavFiles', 'app', 'A.wav', false, 'app', 'Gone.wav', false)"), "");
}

TEST_F(AudioFileProcs, MixAddsInKeyOrderOverTheFirstFile)
{
    const std::vector<float> first = ramp(1, 800);
    std::vector<float> second(300, 0.125f);
    writeFloatWav("Mix/A.wav", 1, 44100, first);
    writeFloatWav("Mix/B.wav", 1, 44100, second);
    // Sources are found by their bare names anywhere in the domain.
    getTavrinGlobals()->scanDomain("app", true, false);
    // Key order, not constructor order: A is first, B (shorter) adds over its start.
    lua("cpp:proc('mixWavFiles', { [2] = 'B.wav', [1] = 'A.wav' }, 'app', 'Mixed.wav', 'app')");
    const cSoundFile mixed = readSound("Mixed.wav");
    ASSERT_EQ(mixed.frames(), 800u);
    EXPECT_EQ(mixed.fFormat, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    for (size_t k = 0; k < 800; ++k)
        ASSERT_NEAR(mixed.fInterleaved[k], first[k] + (k < 300 ? 0.125f : 0.0f), kQuantum) << k;

    lua("cpp:proc('mixWavFiles', { 'B.wav' }, 'app', 'Single.wav', 'app')");
    expectFrames(readSound("Single.wav"), second, 1, 0);
    EXPECT_NE(scriptError("cpp:proc('mixWavFiles', {}, 'app', 'None.wav', 'app')").find("mixWavFiles: no source files"),
              std::string::npos);
    EXPECT_FALSE(appFileExists("None.wav"));
}

TEST_F(AudioFileProcs, ExportAppliesGainAndRangeAndReportsErrorsAsText)
{
    const std::vector<float> source = ramp(2, 1000);
    writeFloatWav("Src.wav", 2, 48000, source);
    EXPECT_TRUE(lua("return cpp:proc('exportSampleResource', 'app', 'Exp.wav', 'app', 'Src.wav', false, false, 0.5, "
                    "true, 100, 200)")
                    .empty());
    const cSoundFile exported = readSound("Exp.wav");
    EXPECT_EQ(exported.fRate, 48000);
    EXPECT_EQ(exported.frames(), 200u);
    expectFrames(exported, source, 2, 100, 0.5f);

    // Keep-existing leaves the file as it is and answers nothing.
    EXPECT_TRUE(lua("return cpp:proc('exportSampleResource', 'app', 'Exp.wav', 'app', 'Src.wav', true, false)").empty());
    EXPECT_EQ(readSound("Exp.wav").frames(), 200u);
    // A range past the end is cut at the end.
    lua("cpp:proc('exportSampleResource', 'app', 'Exp.wav', 'app', 'Src.wav', false, false, 1, true, 900, 500)");
    EXPECT_EQ(readSound("Exp.wav").frames(), 100u);

    EXPECT_NE(scriptError("cpp:proc('exportSampleResource', '', 'X.wav', 'app', 'Src.wav', false, false)")
                  .find("cGGUI::proc('procExportSampleResource') : no domain!"),
              std::string::npos);
    const std::string missing =
        luaValue("return cpp:proc('exportSampleResource', 'app', 'Exp.wav', 'app', 'Gone.wav', false, false)")
            .asString();
    EXPECT_EQ(missing.rfind("Error in procExportSampleResource:", 0), 0u) << missing;
    // The existing destination was removed before the source failed.
    EXPECT_FALSE(appFileExists("Exp.wav"));

    writeFloatWav("Quad.wav", 4, 48000, ramp(4, 10));
    const std::string quad =
        luaValue("return cpp:proc('exportSampleResource', 'app', 'Q.wav', 'app', 'Quad.wav', false, false)").asString();
    EXPECT_NE(quad.find("4 channels"), std::string::npos) << quad;
    EXPECT_FALSE(appFileExists("Q.wav"));
    EXPECT_NE(scriptError("cpp:proc('exportSampleResource', 'app', 'Q.wav', 'app')"), "");
}

TEST_F(AudioFileProcs, RecordingsAreSavedFromTheRecorderPad)
{
    std::vector<float> left(4800), right(4800);
    for (size_t k = 0; k < left.size(); ++k)
    {
        left[k] = float(k) / 9600.0f;
        right[k] = -0.25f;
    }
    cRingPad pad(fStore, left, right);
    EXPECT_TRUE(lua("return cpp:proc('saveWaveFileFromAudioRecorder', 'Take', 'app', 'Rec/Take.wav')").empty());
    const cSoundFile take = readSound("Rec/Take.wav");
    EXPECT_EQ(take.fRate, 48000);
    EXPECT_EQ(take.fFormat, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    ASSERT_EQ(take.frames(), 4800u);
    EXPECT_NEAR(take.fInterleaved[2 * 4000], left[4000], kQuantum);
    EXPECT_NEAR(take.fInterleaved[2 * 4000 + 1], -0.25f, kQuantum);

    // The image was handed back: a second save works; a pad still busy with an image writes nothing.
    lua("cpp:proc('saveWaveFileFromAudioRecorder', 'Take', 'app', 'Rec/Again.wav')");
    EXPECT_TRUE(appFileExists("Rec/Again.wav"));
    int32_t size = 0;
    const uint8_t* held = pad.getWaveFileData(size, 0.0f, 1.0f, 0, 0, false, false);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(lua("return cpp:proc('saveWaveFileFromAudioRecorder', 'Take', 'app', 'Rec/Busy.wav')").empty());
    EXPECT_FALSE(appFileExists("Rec/Busy.wav"));
    pad.releaseWaveFileData(held);

    EXPECT_NE(scriptError("cpp:proc('saveWaveFileFromAudioRecorder', 'NoTake', 'app', 'x.wav')")
                  .find("invalid unordered_map<K, T> key"),
              std::string::npos);
}
