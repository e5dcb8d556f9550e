// The sample-domain analyzer over real files in resource domains, run on a job thread while the
// test takes each batch as a script would: domains ending in their own batches, batches cut by
// size, categories from file names, unsupported and skipped samples, explicit regions, hostile
// names, the export run, a stop while waiting, refused settings and the calibration alert.

#include "AnalyzerTestSupport.h"

#include "TQACTestWriter.h"
#include "platform/common/Alert.h"
#include "tavrin/lua/LuaErrors.h"

#include <chrono>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace AnalyzerTest;
using QVR::SampleAnalysis::cSampleDomainAnalyzer;

namespace
{
    // The reference points into the batch, so the batch has to outlive it.
    const LuaValueMap& records(const LuaValue& iBatch) { return iBatch[LuaValue("sampleData")].asTable(); }
    std::string endOfDomain(const LuaValue& iBatch)
    {
        return iBatch[LuaValue("batchStatus")][LuaValue("endOfDomain")].asString();
    }
    // The record whose file name is iName.
    const LuaValue& recordNamed(const LuaValue& iBatch, const std::string& iName)
    {
        // The first match wins. File names carry no folder, so a test that looks up by name needs
        // names that differ within the batch.
        for (const auto& entry : records(iBatch))
            if (entry.second[LuaValue("filename")].asString() == iName)
                return entry.second;
        std::string names;
        for (const auto& entry : records(iBatch))
            names += entry.second[LuaValue("filename")].asString() + "|";
        // Lists the names that are there, so that a failed lookup shows what the batch held
        // instead.
        throw std::runtime_error("no record of " + iName + " among " + names);
    }
    std::string readAll(const std::string& iPath)
    {
        // Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty
        // string.
        std::ifstream in(iPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Answers OK at once and keeps the text, so a run that raises an alert needs no user and the
    // test can look at the wording afterwards.
    class cRecordingAlert : public QVR::iAlertBackend
    {
    public:
        bool showOkCancel(const std::string&, const std::string& iText) override
        {
            fTexts.push_back(iText);
            return true;
        }
        std::vector<std::string> fTexts;
    };

    // Adds nothing to the fixture; it gives these tests a suite name of their own.
    class SampleDomainAnalyzer : public cAnalyzerTest
    {
    };
}

TEST_F(SampleDomainAnalyzer, EachDomainEndsInItsOwnBatch)
{
    writeWav("app", "___Snare_Acoustic_A_B_01.wav", noiseHit(44100, 0.5f, 0.05f), 1, 44100);
    writeWav("app", "snare_01.wav", noiseHit(44100, 0.5f, 0.0f, 1, 3), 1, 44100);
    writeWav("user", "Kit/___Kick_A_B_C_1.wav", noiseHit(48000, 2.0f, 0.1f, 2, 5), 2, 48000);
    QVR::Test::cCapturedLog log;
    // The domains are given with user first, yet the batches are expected with app first. A batch
    // size of 10 is more than either domain holds, so only the end of a domain can cut here.
    const std::vector<std::string> batches =
        run(arguments(list({LuaValue("user"), LuaValue("app")}), LuaValue(), settings(), 10));
    ASSERT_EQ(batches.size(), 2u);

    const LuaValue first = evalBatch(batches[0]);
    EXPECT_EQ(endOfDomain(first), "app");
    ASSERT_EQ(records(first).size(), 2u);
    const LuaValue& snare = recordNamed(first, "___Snare_Acoustic_A_B_01.wav");
    EXPECT_EQ(snare[LuaValue("category")].asString(), "Snare");
    EXPECT_EQ(snare[LuaValue("unsupported")].asString(), "");
    EXPECT_EQ(snare[LuaValue("format")].asString(), "wav");
    EXPECT_EQ(snare[LuaValue("sampleRate")].asNumber(), 44100.0);
    // Half a second at 44100 Hz is 22050 frames; length counts frames and lengthMs gives the same
    // span as 500 ms.
    EXPECT_EQ(snare[LuaValue("length")].asNumber(), 22050.0);
    EXPECT_FLOAT_EQ(float(snare[LuaValue("lengthMs")].asNumber()), 500.0f);
    const double druminess = snare[LuaValue("druminess")].asNumber();
    EXPECT_GE(druminess, 0.0);
    EXPECT_LE(druminess, 1.0);
    EXPECT_GT(snare[LuaValue("centroid")].asNumber(), 0.0);
    EXPECT_GT(snare[LuaValue("peak")].asNumber(), 0.5);
    // An analysed sample has two coordinates, whereas a refused one is recorded with four.
    EXPECT_EQ(snare[LuaValue("coords")].asTable().size(), 2u);
    EXPECT_EQ(snare[LuaValue("fileHash")].asString().size(), 32u);
    const std::string fullPath = domainFolder("app") + "___Snare_Acoustic_A_B_01.wav";
    EXPECT_EQ(snare[LuaValue("normalizedPath")].asString(), fullPath);
    EXPECT_EQ(snare[LuaValue("fileSize")].asNumber(), double(std::filesystem::file_size(fullPath)));
    EXPECT_GT(snare[LuaValue("fileAddedTime")].asNumber(), 1.6e9);
    // Keyed by path.
    EXPECT_EQ(records(first).count(LuaValue(fullPath)), 1u);
    // Without the tags in its name the file is still analysed, but its category stays Unknown and
    // the log gets the warning checked below.
    EXPECT_EQ(recordNamed(first, "snare_01.wav")[LuaValue("category")].asString(), "Unknown");

    const LuaValue second = evalBatch(batches[1]);
    EXPECT_EQ(endOfDomain(second), "user");
    // Looked up without its folder Kit, which appears in the path but not in the file name.
    const LuaValue& kick = recordNamed(second, "___Kick_A_B_C_1.wav");
    EXPECT_EQ(kick[LuaValue("category")].asString(), "Unknown");  // tags count only in "app" and "sound"
    EXPECT_EQ(kick[LuaValue("sampleRate")].asNumber(), 48000.0);
    EXPECT_EQ(kick[LuaValue("nChannels")].asNumber(), 2.0);
    EXPECT_FLOAT_EQ(float(kick[LuaValue("lengthMs")].asNumber()), 2000.0f);
    // The transient near 0.1 s, counted in frames of the 48 kHz file.
    EXPECT_NEAR(kick[LuaValue("offset")].asNumber(), 4800.0, 1200.0);
    EXPECT_EQ(kick[LuaValue("unsupported")].asString(), "");

    const std::string text = log.text();
    EXPECT_NE(text.find("Warning: Missing filename tags in: snare_01.wav"), std::string::npos);
    // The kick is Unknown as well, but no warning is due, since tags are not expected of files in
    // user.
    EXPECT_EQ(text.find("Missing filename tags in: Kit/"), std::string::npos);
    EXPECT_NE(text.find("cSampleDomainAnalyzer: analyzing: " + fullPath), std::string::npos);
    // One report for each file, with a total that spans both domains: the first app file is
    // already 0 of 3.
    ASSERT_EQ(fProgress.fReports.size(), 3u);
    EXPECT_EQ(fProgress.fReports[0], "0/3 ___Snare_Acoustic_A_B_01.wav " + domainFolder("app"));
}

TEST_F(SampleDomainAnalyzer, BatchesAreCutEveryBatchSizeEntries)
{
    for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav", "e.wav"})
        writeWav("user", name, noiseHit(44100, 0.3f, 0.02f), 1, 44100);
    // Five files at two to a batch give 2, 2 and 1. Only the last batch names the domain, which
    // tells the script that no more of it will follow.
    const std::vector<std::string> batches = run(arguments(list({LuaValue("user")}), LuaValue(), settings(), 2));
    ASSERT_EQ(batches.size(), 3u);
    const size_t sizes[] = {2, 2, 1};
    const char* ends[] = {"", "", "user"};
    for (size_t i = 0; i < 3; ++i)
    {
        const LuaValue batch = evalBatch(batches[i]);
        EXPECT_EQ(records(batch).size(), sizes[i]) << i;
        EXPECT_EQ(endOfDomain(batch), ends[i]) << i;
    }
    // Looks at the raw text, not the evaluated table: a batch cut by size still writes the field,
    // as an empty string, and closes the table right after it.
    EXPECT_NE(batches[0].find("endOfDomain = \"\" }\n}"), std::string::npos);
}

// A sample that cannot be analysed still gets a record, with the reason in its unsupported field,
// so the script learns of it. Only a file that does not exist is left out.
TEST_F(SampleDomainAnalyzer, UnsupportedSamplesAreRecordedAndMissingOnesSkipped)
{
    // 31 seconds of sound; the low rate keeps that to 248000 frames.
    writeWav("user", "long.wav", std::vector<float>(31 * 8000, 0.1f), 1, 8000);
    writeWav("user", "three.wav", noiseHit(44100, 0.3f, 0.0f, 3), 3, 44100);
    writeWav("user", "silent.wav", std::vector<float>(22050, 0.0f), 1, 44100);
    // Starts like a WAV file but has no readable header, so it fails before any audio is looked
    // at.
    writeFile(domainFolder("user") + "garbage.wav", "RIFF but nothing else");
    // (A backslash would be a folder separator to the resource service.)
    const std::string hostile = "x\"]] pwned = true --[[\nz.wav";
    writeWav("user", hostile, noiseHit(44100, 0.3f, 0.02f), 1, 44100);
    const std::vector<float> tone = noiseHit(48000, 0.2f, 0.0f);
    // Compressed audio at 48000 Hz is refused for its sample rate, although a WAV file at that
    // rate is analysed.
    const TQACTest::cWrittenFile tqac = TQACTest::writeFile(
        TQACTest::encodeAudio(tone, {}, [](int) { return std::pair{3, 0}; }, 2, 48000.0f));
    writeFile(domainFolder("user") + "comp.tqac", std::string(tqac.fBytes.begin(), tqac.fBytes.end()));
    const LuaValue entries = list({list({LuaValue("user"), LuaValue("comp.tqac")}),
                                   list({LuaValue("user"), LuaValue("missing.wav")})});

    const std::vector<std::string> batches = run(arguments(list({LuaValue("user")}), entries, settings(), 100));
    ASSERT_EQ(batches.size(), 1u);
    const LuaValue batch = evalBatch(batches[0]);  // also fails when the hostile name ran as code
    // Four refused WAV files, the compressed one and the oddly named one make six.
    EXPECT_EQ(records(batch).size(), 6u);          // the missing file gives no record
    const struct
    {
        const char* name;
        const char* reason;
    } cases[] = {{"long.wav", "Length"},
                 {"three.wav", "NumChannels"},
                 {"silent.wav", "AnalyzerException"},
                 {"garbage.wav", "SampleHeaderException"},
                 {"comp.tqac", "SampleRate"}};
    for (const auto& c : cases)
    {
        const LuaValue& record = recordNamed(batch, c.name);
        EXPECT_EQ(record[LuaValue("unsupported")].asString(), c.reason) << c.name;
        // A peak of -1 marks values that were not measured; an analysed sample has a positive one.
        EXPECT_EQ(record[LuaValue("peak")].asNumber(), -1.0) << c.name;
        EXPECT_EQ(record[LuaValue("coords")].asTable().size(), 4u) << c.name;
    }
    EXPECT_EQ(recordNamed(batch, "comp.tqac")[LuaValue("format")].asString(), "");
    // The rate is filled in although the sample is refused, so the script can see the value behind
    // the reason.
    EXPECT_EQ(recordNamed(batch, "comp.tqac")[LuaValue("sampleRate")].asNumber(), 48000.0);
    const LuaValue& named = recordNamed(batch, hostile);
    EXPECT_EQ(named[LuaValue("unsupported")].asString(), "");
    EXPECT_EQ(named[LuaValue("normalizedPath")].asString(), domainFolder("user") + hostile);
}

// Two files whose paths differ only in the separator. The one with the backslash must give a
// record of its own that reports the failure, and not the measurements of the other file.
TEST_F(SampleDomainAnalyzer, AScannedSampleWhoseNameHoldsABackslashIsRecordedNotLost)
{
    // A letter in a file name here; the resource service takes it for a folder separator, and a
    // file of that other name must not be read in its place.
    writeWav("user", "Kit/snare.wav", noiseHit(44100, 0.3f, 0.02f), 1, 44100);
    writeWav("user", "Kit\\snare.wav", noiseHit(44100, 0.3f, 0.0f, 1, 3), 1, 44100);
    QVR::Test::cCapturedLog log;
    const std::vector<std::string> batches = run(arguments(list({LuaValue("user")}), LuaValue(), settings(), 100));
    ASSERT_EQ(batches.size(), 1u);
    const LuaValue batch = evalBatch(batches[0]);
    // The names tell the two apart: the file in the folder is recorded as snare.wav, while the
    // other keeps its whole name, backslash included.
    EXPECT_EQ(records(batch).size(), 2u);
    EXPECT_EQ(recordNamed(batch, "snare.wav")[LuaValue("unsupported")].asString(), "");
    const LuaValue& named = recordNamed(batch, "Kit\\snare.wav");
    EXPECT_EQ(named[LuaValue("unsupported")].asString(), "SampleHeaderException");
    // The path is recorded as scanned, with the backslash left in place.
    EXPECT_EQ(named[LuaValue("normalizedPath")].asString(), domainFolder("user") + "Kit\\snare.wav");
    EXPECT_TRUE(log.contains("a file whose name holds a backslash cannot be read : Kit\\snare.wav"));
}

// An entry may add an offset and a length in frames after the domain and the path. Two regions of
// one file share a path, so these records are keyed by index from 0 instead.
TEST_F(SampleDomainAnalyzer, ExplicitRegionsAreKeyedByIndexAndLimitedToTheFile)
{
    writeWav("app", "___Kick_X_A_B_01.wav", noiseHit(44100, 1.0f, 0.2f), 1, 44100);
    // Given in descending order, so the check of record 0 also covers the sorting. The fraction of
    // 4410.7 is dropped.
    const LuaValue entries =
        list({list({LuaValue("app"), LuaValue("___Kick_X_A_B_01.wav"), LuaValue(40000), LuaValue(22050)}),
              list({LuaValue("app"), LuaValue("___Kick_X_A_B_01.wav"), LuaValue(4410.7), LuaValue(22050)})});
    const std::vector<std::string> batches = run(arguments(LuaValue(), entries, settings(), 100));
    ASSERT_EQ(batches.size(), 1u);
    const LuaValue batch = evalBatch(batches[0]);
    ASSERT_EQ(records(batch).size(), 2u);
    // Sorted by offset: 4410 first.
    const LuaValue& half = batch[LuaValue("sampleData")][LuaValue(0)];
    EXPECT_EQ(half[LuaValue("length")].asNumber(), 22050.0);
    EXPECT_FLOAT_EQ(float(half[LuaValue("lengthMs")].asNumber()), 500.0f);
    EXPECT_EQ(half[LuaValue("category")].asString(), "Kick");
    EXPECT_EQ(half[LuaValue("unsupported")].asString(), "");
    const LuaValue& tail = batch[LuaValue("sampleData")][LuaValue(1)];
    // The file has 44100 frames, so a region from 40000 is cut to 4100 of the 22050 asked for.
    EXPECT_EQ(tail[LuaValue("length")].asNumber(), 4100.0);
}

// With the export flag set, analysed samples go to three files in the domain folder and not to the
// batches. Those files share one order of magnitude of data: a row of text and a block of floats
// for each sample, with the counts in the info file.
TEST_F(SampleDomainAnalyzer, ExportRunWritesTheSpectrograms)
{
    writeWav("user", "a.wav", noiseHit(44100, 0.4f, 0.02f), 1, 44100);
    writeWav("user", "b.wav", noiseHit(44100, 0.4f, 0.05f, 2, 9), 2, 44100);
    writeWav("user", "silent.wav", std::vector<float>(10000, 0.0f), 1, 44100);
    const std::vector<std::string> batches = run(arguments(list({LuaValue("user")}), LuaValue(), settings(), 100), true);
    // Only the failed sample goes to the batches.
    ASSERT_EQ(batches.size(), 1u);
    const LuaValue batch = evalBatch(batches[0]);
    ASSERT_EQ(records(batch).size(), 1u);
    EXPECT_EQ(recordNamed(batch, "silent.wav")[LuaValue("unsupported")].asString(), "AnalyzerException");

    const std::string user = domainFolder("user");
    const std::string bin = readAll(user + "spectrograms.bin");
    const int32_t featureSize = kBuckets * kFrames;
    // Two samples of 8 buckets by 4 frames, as 4-byte floats: 2 * 32 * 4 = 256 bytes. The silent
    // file takes no space.
    ASSERT_EQ(bin.size(), size_t(2 * featureSize * 4));
    float largest = 0.0f;
    // Covers the first sample's block only. The values are copied out with memcpy because bytes in
    // a string need not be aligned for a float.
    for (int32_t i = 0; i < featureSize; ++i)
    {
        float v = 0.0f;
        std::memcpy(&v, bin.data() + 4 * i, 4);
        largest = std::max(largest, v);
    }
    EXPECT_FLOAT_EQ(largest, 1.0f);  // peak-normalised
    // Two little-endian 32-bit integers, 32 values per sample and 2 samples. The length of 8 has
    // to be given, as the text would otherwise end at its first zero byte.
    EXPECT_EQ(readAll(user + "spectrograms.info"), std::string("\x20\0\0\0\x02\0\0\0", 8));
    const std::string csv = readAll(user + "spectrograms.csv");
    EXPECT_EQ(csv.substr(0, csv.find('\n') + 1), "path,freqBands,timeSlices,category,channels,sampleRate,drumfactor\n");
    // The trailing "0." expects a drum factor below 1 without fixing its digits.
    EXPECT_NE(csv.find(user + "a.wav,8,4,9,1,44100,0."), std::string::npos) << csv;
    EXPECT_NE(csv.find(user + "b.wav,8,4,9,2,44100,0."), std::string::npos) << csv;

    // Nothing analysed: an empty binary, eight zero bytes, an empty text.
    std::filesystem::remove(user + "a.wav");
    std::filesystem::remove(user + "b.wav");
    // silent.wav is still there, so the run has an entry but nothing to export. The results of the
    // first run must not survive it.
    run(arguments(list({LuaValue("user")}), LuaValue(), settings(), 100), true);
    EXPECT_EQ(readAll(user + "spectrograms.bin"), "");
    EXPECT_EQ(readAll(user + "spectrograms.info"), std::string(8, '\0'));
    EXPECT_EQ(readAll(user + "spectrograms.csv"), "");
}

// Nothing here takes a batch from the output, so the analyzer blocks when it has a second one to
// write, and the stop flag is the only way out of that wait.
TEST_F(SampleDomainAnalyzer, AStopWhileWaitingForTheScriptEndsTheRun)
{
    for (const char* name : {"a.wav", "b.wav", "c.wav"})
        writeWav("user", name, noiseHit(44100, 0.3f, 0.02f), 1, 44100);
    cSampleDomainAnalyzer analyzer(arguments(list({LuaValue("user")}), LuaValue(), settings(), 1), fProgress, fStore);
    QVR::Test::cCapturedLog log;
    // An exception that leaves a thread's function ends the whole process, so it is caught there
    // and its text is checked after the join.
    std::string escaped;
    std::thread job([&] {
        try
        {
            analyzer.analyze(false);
        }
        catch (const std::exception& error)
        {
            escaped = error.what();
        }
    });
    // The first batch goes out at once; nobody takes it, so after the last entry's report the
    // analyzer can only be waiting to write the next.
    for (const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < giveUp && fProgress.fReportCount < 3;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The third report comes before that sample is finished, so the analyzer gets a little longer
    // to reach the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fProgress.fStop = true;
    // The log, the escaped text and the output are read only once the thread has ended.
    job.join();
    EXPECT_EQ(escaped, "");
    EXPECT_NE(log.text().find("Stopping cSampleDomainAnalyzer::analyze()"), std::string::npos);
    std::string text;
    fStore->getString(fOutput, text);
    // No cut follows index 0, so even a batch size of 1 puts a.wav and b.wav together. The batch
    // that was waiting with c.wav is dropped and the first is left untouched.
    EXPECT_EQ(records(evalBatch(text)).size(), 2u);  // the first cut follows index 1
}

// Settings are checked in the constructor, before any sample is read. A missing value or one of
// the wrong type gives a TypeMismatchError, a value of the right type that cannot be used gives
// invalid_argument.
TEST_F(SampleDomainAnalyzer, SettingsThatCannotWorkAreRefused)
{
    // Starts from settings that work and replaces one, so a refusal can only come from that key.
    auto with = [](const char* iKey, const LuaValue& iValue) {
        LuaValueMap s = settings();
        s[LuaValue(iKey)] = iValue;
        return s;
    };
    // The angle is always supplied, because leaving it out is an error of its own, as the last
    // case shows, and would hide the one under test.
    auto axes = [&](const char* iKey, const LuaValue& iValue) {
        LuaValueMap t;
        t[LuaValue("rotationAngle")] = LuaValue(10);
        t[LuaValue(iKey)] = iValue;
        return with("axisTransformations", LuaValue(t));
    };
    LuaValueMap noBuckets = settings();
    noBuckets.erase(LuaValue("nFFTBuckets"));
    const struct
    {
        const char* what;
        LuaValueMap settings;
        int batchSize;
        // Tells which of the two exceptions is due. With two axes the valid indexes are 0 and 1,
        // so 2 and -1 are both outside, and a shift list needs two numbers.
        bool typeMismatch;
    } cases[] = {
        {"missing buckets", noBuckets, 1, true},
        {"text as hop", with("fftHopSize", LuaValue("1024")), 1, true},
        {"zero hop", with("fftHopSize", LuaValue(0)), 1, false},
        {"batch size 0", settings(), 0, false},
        {"short shift list", axes("shiftCoordinatesBy", list({LuaValue(1)})), 1, false},
        {"rotation outside", axes("rotateAxisIdx", list({LuaValue(0), LuaValue(2)})), 1, false},
        {"flip outside", axes("flipAxisIdx", list({LuaValue(-1)})), 1, false},
        {"angle missing", with("axisTransformations", LuaValue(LuaValueMap())), 1, true},
    };
    for (const auto& c : cases)
    {
        try
        {
            cSampleDomainAnalyzer analyzer(arguments(LuaValue(), LuaValue(), c.settings, c.batchSize), fProgress,
                                           fStore);
            // Records the failure and goes on, so one accepted setting does not keep the remaining
            // cases from running.
            ADD_FAILURE() << c.what << " accepted";
        }
        catch (const Lua::TypeMismatchError&)
        {
            EXPECT_TRUE(c.typeMismatch) << c.what;
        }
        catch (const std::invalid_argument&)
        {
            EXPECT_FALSE(c.typeMismatch) << c.what;
        }
    }

    // An undeclared output fails at the start; a run without entries writes nothing.
    cSampleDomainAnalyzer nowhere(arguments(LuaValue(), LuaValue(), settings(), 1, "Nope"), fProgress, fStore);
    // Unlike the settings, the output's name is not checked by the constructor; it fails in
    // analyze, even with no entries to work on.
    EXPECT_THROW(nowhere.analyze(false), std::runtime_error);
    EXPECT_TRUE(run(arguments(LuaValue(), LuaValue(), settings(), 1)).empty());
}

// The suggestion is an alert raised on top of the normal results, so the batch must still arrive.
TEST_F(SampleDomainAnalyzer, CalibrationSuggestionIsShownAtTheEnd)
{
    writeWav("user", "a.wav", noiseHit(44100, 0.3f, 0.02f), 1, 44100);
    // A second, different hit gives the axis a spread. A scale worked out from a range of zero
    // would print as inf, which is checked for below.
    writeWav("user", "b.wav", noiseHit(44100, 0.3f, 0.1f, 1, 11), 1, 44100);
    LuaValueMap s = settings();
    s[LuaValue("recalculateCalibrationSettings")] = LuaValue(true);
    s[LuaValue("calibrateBasedOnAxes")] = list({LuaValue(1)});
    cRecordingAlert alerts;
    QVR::iAlertBackend* previous = QVR::setAlertBackend(&alerts);
    const std::vector<std::string> batches = run(arguments(list({LuaValue("user")}), LuaValue(), s, 100));
    // Restored before the first assertion, since a failed ASSERT leaves the function and the
    // backend would then point to a destroyed object.
    QVR::setAlertBackend(previous);
    ASSERT_EQ(alerts.fTexts.size(), 1u);
    const std::string& text = alerts.fTexts[0];
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the text.
    EXPECT_EQ(text.rfind("\nShift coordinates on axis 1 by ", 0), 0u) << text;
    EXPECT_NE(text.find("\nScale coordinates on axis 1 by "), std::string::npos) << text;
    EXPECT_EQ(text.find("inf"), std::string::npos) << text;
    ASSERT_EQ(batches.size(), 1u);
}

// The settings hold names of values in the store, not the numbers themselves. The same file is
// analysed under several settings and only its loudness is compared.
TEST_F(SampleDomainAnalyzer, LoudnessAndTrimSettingsNameModelValues)
{
    writeWav("user", "a.wav", noiseHit(44100, 0.5f, 0.05f), 1, 44100);
    // Makes a complete run for each call; at(0) throws if the run gave no batch.
    auto loudnessOf = [&](const LuaValueMap& iSettings) {
        const std::vector<std::string> batches = run(arguments(list({LuaValue("user")}), LuaValue(), iSettings, 100));
        return recordNamed(evalBatch(batches.at(0)), "a.wav")[LuaValue("loudness")].asNumber();
    };
    const double standard = loudnessOf(settings());

    // Names of undeclared values and names that are no strings keep the defaults.
    LuaValueMap undeclared = settings();
    LuaValueMap names;
    names[LuaValue("timeWindowParamName")] = LuaValue("NoSuchWindow");
    names[LuaValue("highBoostParamName")] = LuaValue(12);
    undeclared[LuaValue("loudnessSettings")] = LuaValue(names);
    LuaValueMap trim;
    trim[LuaValue("envThresName")] = LuaValue("NoSuchThreshold");
    undeclared[LuaValue("trimSettings")] = LuaValue(trim);
    // An exact comparison is right here: the same file with the same defaults goes through the
    // same arithmetic.
    EXPECT_EQ(loudnessOf(undeclared), standard);

    // A short window over a decaying hit measures more; a shelf of 0 dB instead of 4 less.
    fStore->setFloat(Model::findOrCreateFloat(fStore, "LoudWindow", 0.0f, false), 0.01f);
    fStore->setFloat(Model::findOrCreateFloat(fStore, "LoudBoost", 1.0f, false), 0.0f);
    LuaValueMap windowed = settings();
    // The other entry is still the number 12, which counts as no name, so only the window differs
    // from the standard run.
    names[LuaValue("timeWindowParamName")] = LuaValue("LoudWindow");
    windowed[LuaValue("loudnessSettings")] = LuaValue(names);
    EXPECT_GT(loudnessOf(windowed), standard);
    LuaValueMap flat = settings();
    // A fresh table without a window name, so the boost is the only change.
    LuaValueMap boost;
    boost[LuaValue("highBoostParamName")] = LuaValue("LoudBoost");
    flat[LuaValue("loudnessSettings")] = LuaValue(boost);
    EXPECT_LT(loudnessOf(flat), standard);
}

// Compressed files are reached through an explicit entry here, and their length must come from the
// frame count of the file and not from the decoded clusters.
TEST_F(SampleDomainAnalyzer, CompressedSamplesAreAnalysedFromTheirFrames)
{
    // 5000 frames: the decoded clusters carry padding beyond them.
    const std::vector<float> left = noiseHit(44100, 5000.0f / 44100.0f, 0.01f);
    const std::vector<float> right = noiseHit(44100, 5000.0f / 44100.0f, 0.01f, 1, 21);
    const TQACTest::cWrittenFile tqac =
        TQACTest::writeFile(TQACTest::encodeAudio(left, right, [](int) { return std::pair{3, 3}; }));
    writeFile(domainFolder("user") + "hit.tqac", std::string(tqac.fBytes.begin(), tqac.fBytes.end()));
    // Offset 1000 and length 100. The length has no effect on a compressed file: 5000 - 1000
    // leaves 4000 frames, where a WAV region would keep to its length.
    const LuaValue entries = list({list({LuaValue("user"), LuaValue("hit.tqac"), LuaValue(1000), LuaValue(100)})});
    const std::vector<std::string> batches = run(arguments(LuaValue(), entries, settings(), 100));
    ASSERT_EQ(batches.size(), 1u);
    const LuaValue batch = evalBatch(batches[0]);
    ASSERT_EQ(records(batch).size(), 1u) << batches[0];
    const LuaValue& record = batch[LuaValue("sampleData")][LuaValue(0)];
    EXPECT_EQ(record[LuaValue("unsupported")].asString(), "");
    // The format stays empty for a compressed file even when it is analysed, so it does not signal
    // a failure.
    EXPECT_EQ(record[LuaValue("format")].asString(), "");
    EXPECT_EQ(record[LuaValue("nChannels")].asNumber(), 2.0);
    // A compressed file is analysed from its offset to its last frame.
    EXPECT_EQ(record[LuaValue("length")].asNumber(), 4000.0);
    EXPECT_GT(record[LuaValue("peak")].asNumber(), 0.3);
}
