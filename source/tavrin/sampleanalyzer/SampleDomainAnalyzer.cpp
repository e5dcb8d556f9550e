/*
 * Walks a sorted list of audio files, measures them and hands the results to a script as batches
 * of Lua text, through a string value of the Model. The constructor gathers entries and settings.
 * analyze() then loops over nextSample(), which yields either a sample or the end of a domain, and
 * prepareSample(), which loads bytes and header, before the measuring steps fill the sample for
 * its record. fCurrent, fEntryIndex and fEndOfDomain carry the state between these calls.
 * writeBatch() blocks until the script has emptied the value, so the script sets the pace.
 */
#include "SampleDomainAnalyzer.h"

#include "platform/audio/analysis/DrumFactorModel.h"
#include "platform/audio/analysis/SpectralAnalyzer.h"
#include "platform/audio/analysis/TransientAnalysis.h"
#include "platform/common/Alert.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/os/ThreadSystem.h"
#include "tavrin/archives/ResourceCatalog.h"
#include "tavrin/audiosample/AudioSample.h"
#include "tavrin/codec/TQACReader.h"
#include "tavrin/globals/Progress.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/resources/IOResourceInstance.h"

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <tuple>

namespace QVR::SampleAnalysis
{
    namespace
    {
        constexpr uint32_t kBatchPollMs = 100;

        const Lua::LuaValue& argumentAt(const Lua::LuaValueList& iArguments, size_t iPosition)
        {
            return iPosition < iArguments.size() ? iArguments[iPosition] : Lua::LuaValue::kNil;
        }

        const Lua::LuaValue& keyOf(const Lua::LuaValue& iTable, const char* iKey)
        {
            return iTable[Lua::LuaValue(iKey)];
        }

        // Clamps instead of cutting off the high bits: 3000000000 becomes 2147483647, where a
        // plain cast would give -1294967296.
        int32_t toInt32(const Lua::LuaValue& iValue)
        {
            const int64_t value = iValue.asInteger();
            return int32_t(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max()));
        }

        // Takes the values in the iteration order of the table and ignores their keys.
        std::vector<int32_t> integerList(const Lua::LuaValue& iTable)
        {
            std::vector<int32_t> list;
            for (const auto& entry : iTable.asTable())
                list.push_back(toInt32(entry.second));
            return list;
        }

        std::vector<float> floatList(const Lua::LuaValue& iTable)
        {
            std::vector<float> list;
            for (const auto& entry : iTable.asTable())
                list.push_back(float(entry.second.asNumber()));
            return list;
        }

        // A name of a table of names, kept only when the table is one and the name a string.
        void readName(const Lua::LuaValue& iTable, const char* iKey, std::string& oName)
        {
            const Lua::LuaValue& value = keyOf(iTable, iKey);
            if (value.type() == Lua::eLuaType_string)
                oName = value.asString();
        }

        // A script empties a value with "", which the Model keeps as its terminating zero alone.
        bool isModelTextEmpty(Model::iStore& iStore, int iId)
        {
            // The length counts the terminating zero, so 2 or more means text. A length of 1 is
            // settled by reading that byte: a zero, or a read that delivers nothing, counts as
            // empty.
            const int length = iStore.getStringLength(iId);
            if (length > 1)
                return false;
            char first = 0;
            return length == 0 || iStore.getStringBytes(iId, &first, 1) < 1 || first == '\0';
        }

        // Keeps the dot and the letter case: "Kick.WAV" gives ".WAV", and a name without a dot
        // gives an empty string.
        std::string extensionOf(const std::string& iName)
        {
            const size_t dot = iName.rfind('.');
            return dot == std::string::npos ? std::string() : iName.substr(dot);
        }
    }

    // Reads positions 1 to 5 of the arguments: domains to scan, explicit entries, settings, the
    // name of the output value and the batch size. The entries of both sources end up in one list,
    // and either source may be absent.
    cSampleDomainAnalyzer::cSampleDomainAnalyzer(const Lua::LuaValueList& iArguments, Model::iProgress& iProgress,
                                                 const Model::tStore& iModel)
        : fProgress(iProgress), fModel(iModel)
    {
        const std::shared_ptr<iTavrinGlobals> services = getTavrinGlobals();

        const Lua::LuaValue& domains = argumentAt(iArguments, 1);
        if (domains.type() == Lua::eLuaType_table)
        {
            for (const auto& entry : domains.asTable())
            {
                const std::string& domain = entry.second.asString();
                const bool flat = domain == "sound";
                std::vector<std::string> paths;
                services->getFlatFileList(domain.c_str(), "wav;wave;aif;aiff", flat, true, false, paths);
                for (std::string& path : paths)
                {
                    cAnalyzerEntry file;
                    file.flat = flat;
                    file.scanned = true;
                    file.path = std::move(path);
                    file.domain = domain;
                    fEntries.push_back(std::move(file));
                }
            }
        }

        const Lua::LuaValue& explicitEntries = argumentAt(iArguments, 2);
        if (explicitEntries.type() == Lua::eLuaType_table)
        {
            for (const auto& entry : explicitEntries.asTable())
            {
                const Lua::LuaValue& fields = entry.second;
                cAnalyzerEntry file;
                file.domain = fields[Lua::LuaValue(1)].asString();
                file.path = fields[Lua::LuaValue(2)].asString();
                file.flat = file.domain == "sound";
                // Fields 3 and 4 select a region of the file. Several regions of one file have the
                // same path, so records keyed by path would collide; one such entry switches the
                // whole run to numeric keys.
                if (fields.asTable().size() >= 4)
                {
                    file.offset = toInt32(fields[Lua::LuaValue(3)]);
                    file.length = toInt32(fields[Lua::LuaValue(4)]);
                    fNumericKeys = true;
                }
                fEntries.push_back(std::move(file));
            }
        }

        // nextSample() reports an end of domain whenever neighbouring entries differ in domain, so
        // the entries of a domain must lie together. Numeric record keys are positions in this
        // sorted list, not in the script's table.
        std::stable_sort(fEntries.begin(), fEntries.end(), [](const cAnalyzerEntry& iA, const cAnalyzerEntry& iB) {
            return std::tie(iA.domain, iA.path, iA.flat, iA.offset, iA.length) <
                   std::tie(iB.domain, iB.path, iB.flat, iB.offset, iB.length);
        });

        readSettings(argumentAt(iArguments, 3));

        fOutputName = argumentAt(iArguments, 4).asString();
        fBatchSize = toInt32(argumentAt(iArguments, 5));
        // analyze() takes a remainder by this value, so 0 would divide by zero.
        if (fBatchSize < 1)
            THROW(std::invalid_argument("cSampleDomainAnalyzer: the batch size must be at least 1"));
    }

    cSampleDomainAnalyzer::~cSampleDomainAnalyzer() = default;

    void cSampleDomainAnalyzer::readSettings(const Lua::LuaValue& iSettings)
    {
        iSettings.asTable();
        const int32_t buckets = toInt32(keyOf(iSettings, "nFFTBuckets"));
        const int32_t cropLength = toInt32(keyOf(iSettings, "fftCropLength"));
        const Lua::LuaValue& hopValue = keyOf(iSettings, "fftHopSize");
        // Accepts one hop size or a table of them: a plain 512 becomes the list {512}.
        const std::vector<int32_t> hops =
            hopValue.type() == Lua::eLuaType_table ? integerList(hopValue) : std::vector<int32_t>{toInt32(hopValue)};
        fLayout = makeSpectrogramLayout(buckets, cropLength, hops);
        const Lua::LuaValue& weighting = keyOf(iSettings, "weightToHumanHearingFactor");
        if (!weighting.isNil())
            fHearingWeightFactor = float(weighting.asNumber());
        const Lua::LuaValue& plain = keyOf(iSettings, "usePlainNormalization");
        if (!plain.isNil())
            fPlainNormalization = plain.asBoolean();

        fTsneWeightsFilename = keyOf(iSettings, "tsneWeightsFilename").asString();
        fDrumWeightsFilename = keyOf(iSettings, "drumWeightsFilename").asString();
        {
            std::vector<uint8_t> blob;
            getTavrinGlobals()->getRawResource("app", fTsneWeightsFilename.c_str(), true, blob);
            // A damaged blob leaves no network; every projection then fails as that sample's error.
            fTsneNetwork.load(blob.data(), blob.size());
        }
        // The outputs of the last layer are the coordinates of a sample. The axis check and
        // fAxes.complete() below use this count, so the network has to be loaded before them.
        // Without a network the count is 0, and a calibration that names an axis is refused.
        fCoordinateCount = fTsneNetwork.layers.empty() ? 0 : fTsneNetwork.layers.back().outputs;

        const Lua::LuaValue& recalculate = keyOf(iSettings, "recalculateCalibrationSettings");
        if (!recalculate.isNil())
            fRecalculateCalibration = recalculate.asBoolean();
        const Lua::LuaValue& calibrationAxes = keyOf(iSettings, "calibrateBasedOnAxes");
        if (calibrationAxes.type() == Lua::eLuaType_table)
            fCalibrationAxes = integerList(calibrationAxes);
        // Axes count from 0, so with 2 coordinates axis 2 is refused. The test applies when
        // calibration is asked for, and comes before any file is analysed.
        for (const int32_t axis : fCalibrationAxes)
            if (fRecalculateCalibration && (axis < 0 || axis >= fCoordinateCount))
                THROW(std::invalid_argument("cSampleDomainAnalyzer: calibrateBasedOnAxes names axis " +
                                            std::to_string(axis) + " of " + std::to_string(fCoordinateCount)));

        float angleDegrees = 0.0f;
        const Lua::LuaValue& axes = keyOf(iSettings, "axisTransformations");
        if (!axes.isNil())
        {
            axes.asTable();
            // A list missing from the table leaves its member untouched.
            auto readFloats = [&axes](const char* iKey, std::vector<float>& oList) {
                const Lua::LuaValue& value = keyOf(axes, iKey);
                if (!value.isNil())
                    oList = floatList(value);
            };
            auto readIntegers = [&axes](const char* iKey, std::vector<int32_t>& oList) {
                const Lua::LuaValue& value = keyOf(axes, iKey);
                if (!value.isNil())
                    oList = integerList(value);
            };
            readFloats("shiftCoordinatesBy", fAxes.fShift);
            readFloats("scaleCoordinatesBy", fAxes.fScale);
            readFloats("logCapFactor", fAxes.fLogCap);
            readIntegers("flipAxisIdx", fAxes.fFlipAxes);
            readIntegers("rotateAxisIdx", fAxes.fRotateAxes);
            angleDegrees = float(keyOf(axes, "rotationAngle").asNumber());
        }
        // Runs even when axisTransformations is absent, then with an angle of 0 and the lists as
        // they were.
        fAxes.complete(fCoordinateCount, angleDegrees);

        const Lua::LuaValue& loudness = keyOf(iSettings, "loudnessSettings");
        if (loudness.type() == Lua::eLuaType_table)
        {
            readName(loudness, "timeWindowParamName", fTimeWindowParamName);
            readName(loudness, "highBoostParamName", fHighBoostParamName);
        }
        // These are names of Model values, not the values. analyze() looks them up when it starts,
        // so a later change in the Model counts from the next run.
        const Lua::LuaValue& trim = keyOf(iSettings, "trimSettings");
        if (trim.type() == Lua::eLuaType_table)
        {
            readName(trim, "envThresName", fEnvThresName);
            readName(trim, "peakThresName", fPeakThresName);
            readName(trim, "silenceLengthName", fSilenceLengthName);
        }
    }

    // An empty name, or one the Model does not know, yields the default, so the settings may leave
    // names out.
    float cSampleDomainAnalyzer::modelFloat(const std::string& iName, float iDefault) const
    {
        const int id = iName.empty() ? -1 : fModel->find(iName.c_str());
        return id < 0 ? iDefault : fModel->getFloat(id);
    }

    // Setup errors, such as an unknown output name, leave by exception before the first sample;
    // inside the loop errors are logged and the run goes on, except for a stop. With iDump the
    // features are collected for export instead of being projected and written as records.
    void cSampleDomainAnalyzer::analyze(bool iDump)
    {
        cSpectralAnalyzer spectralAnalyzer;
        cSpectralBands bands(fLayout.fBuckets);

        std::string networkText;
        getTavrinGlobals()->getTextResource("app", fDrumWeightsFilename.c_str(), true, networkText);
        cDrumFactorModel drumFactor(networkText.c_str());
        // Model values are multiplied by 50 to reach the scale of the fields, so 0.5 becomes 25.
        // The default is already in that scale and is returned unchanged.
        auto scaledBy50 = [this](const std::string& iName, float iDefault) {
            const int id = iName.empty() ? -1 : fModel->find(iName.c_str());
            return id < 0 ? iDefault : 50.0f * fModel->getFloat(id);
        };
        drumFactor.fMaskingLevelDb = scaledBy50(fEnvThresName, drumFactor.fMaskingLevelDb);
        drumFactor.fFloorDb = scaledBy50(fPeakThresName, drumFactor.fFloorDb);
        drumFactor.fMaskingTime = modelFloat(fSilenceLengthName, drumFactor.fMaskingTime);

        // Each range starts inverted, with minimum +infinity and maximum -infinity, so that the
        // first finite value lies below the one and above the other.
        if (fRecalculateCalibration)
            fCalibrationRanges.assign(fCalibrationAxes.size(), {std::numeric_limits<float>::infinity(),
                                                                -std::numeric_limits<float>::infinity()});

        const int output = fModel->find(fOutputName.c_str());
        if (output < 0)
            THROW(std::runtime_error("cSampleDomainAnalyzer: the Model declares no value named " + fOutputName));
        std::string text = kBatchHeader;
        bool lastPrepared = true;
        cSpectrogramExport dump;

        while (nextSample())
        {
            // Copied ahead of the try so that the handlers below can name the file. At an end of
            // domain it is still the last sample of that domain.
            const std::string filename = fCurrent ? fCurrent->filename : std::string();
            try
            {
                // This pass brings no new sample: it flushes the records of the finished domain.
                // The batch goes out even without records, because its status carries the name of
                // the domain that ended.
                if (!fEndOfDomain.empty())
                {
                    writeBatch(text, output, fEndOfDomain);
                    lastPrepared = true;
                    continue;
                }
                // False means that the entry gets no record; its index is used up all the same.
                lastPrepared = prepareSample();
                if (!lastPrepared)
                    continue;
                if (fCurrent->unsupported.empty())
                {
                    // An error while measuring marks the sample but keeps its record. Left to the
                    // outer handler, the sample would vanish from the batch.
                    try
                    {
                        analyzeSignal(spectralAnalyzer, bands, drumFactor);
                        // The continue skips both the projection and the record, so an exported
                        // sample leaves the batch text as it was.
                        if (iDump)
                        {
                            dump.add(*fCurrent, fLayout.fBuckets, fLayout.fFrames);
                            continue;
                        }
                        computeCoordinates();
                    }
                    catch (const std::exception& error)
                    {
                        LOG_INFO("Warning: %s : %s", error.what(), fCurrent->filename.c_str());
                        fCurrent->unsupported = "AnalyzerException";
                    }
                }
                text += formatRecord(*fCurrent, fNumericKeys ? fEntryIndex : -1);
                // Works on the entry index, not on a count of records: with a batch size of 100
                // the text goes out after index 99, 199 and so on, when those entries yield a
                // record. The empty string says that the domain continues.
                if (fEntryIndex != 0 && (fEntryIndex + 1) % fBatchSize == 0)
                    writeBatch(text, output, "");
            }
            catch (const std::exception& error)
            {
                LOG_INFO("Warning: %s : %s", error.what(), filename.c_str());
                // A stop is told from other errors by this text alone. It ends the run at once,
                // without saving an export or reporting a calibration.
                if (std::string(error.what()) == "Stopped")
                {
                    LOG_INFO("Stopping cSampleDomainAnalyzer::analyze()");
                    return;
                }
            }
            catch (...)
            {
                LOG_INFO("Warning: Unknown exception : %s", filename.c_str());
            }
        }

        if (iDump)
        {
            dump.save(*getTavrinGlobals());
            return;
        }
        // After a normal end the loop has already flushed the last domain, which leaves the bare
        // header in the text and lastPrepared true, so nothing is written here. Without entries
        // fCurrent is null and no batch is sent at all.
        if (fCurrent && (!lastPrepared || text != kBatchHeader))
            writeBatch(text, output, fCurrent->domain);
        if (fRecalculateCalibration)
            alert(calibrationText(fCalibrationAxes, fCalibrationRanges, fMaxRange));
    }

    // Moves on by one step, which is a sample when fEndOfDomain is empty afterwards and an end of
    // domain when it is set. Entries A/x, A/y and B/z give x, y, end of A, z, end of B, and then
    // false. The index stands still in the call after an end within the list, since the entry that
    // revealed the change has yet to be taken.
    bool cSampleDomainAnalyzer::nextSample()
    {
        if (fEndOfDomain.empty())
            ++fEntryIndex;
        if (fEntryIndex < int32_t(fEntries.size()))
        {
            const cAnalyzerEntry& entry = fEntries[size_t(fEntryIndex)];
            // fCurrent is still the sample taken before, so this compares with the domain of the
            // previous entry.
            if (fEndOfDomain.empty() && fCurrent && fCurrent->domain != entry.domain)
            {
                // The entry is taken at the next call: the index stays while the end is pending.
                fEndOfDomain = fCurrent->domain;
                return true;
            }
            fCurrent = std::make_unique<cAnalyzerSample>();
            fCurrentBytes.clear();
            fCurrent->path = entry.path;
            fCurrent->domain = entry.domain;
            fCurrent->flat = entry.flat;
            fCurrent->features.assign(size_t(fLayout.featureSize()), 0.0f);
            // The region as it was asked for, where length may be -1; readHeader() limits both
            // values to the file.
            fCurrent->length = entry.length;
            fCurrent->start = entry.offset;
            if (entry.flat)
                fCurrent->filename = entry.path;
            else
            {
                // A script may name folders with "\" (as written on Windows); the scan lists names of
                // this platform, where "\" is a letter like any other.
                const std::string path = entry.scanned ? entry.path : replaceAllCopy(entry.path, "\\", "/");
                const size_t slash = path.rfind('/');
                fCurrent->filename = slash == std::string::npos ? path : path.substr(slash + 1);
            }
            // Must be emptied once the entry is taken: analyze() would otherwise see another end
            // of domain, and the next call would not advance the index.
            fEndOfDomain.clear();

            std::string folder;
            // The folder serves the progress display only, so a domain that cannot be resolved
            // falls back to its name instead of failing the sample.
            try
            {
                folder = wideToUtf8(
                    getTavrinGlobals()->getIOResourceInstance()->getResourcePath(entry.domain.c_str(), nullptr));
            }
            catch (...)
            {
                folder = entry.domain + "/";
            }
            fProgress.setProgress(0.0f, uint64_t(fEntryIndex), uint64_t(fEntries.size()), fCurrent->filename, 0, 1,
                                  folder);
            return true;
        }
        // Either the previous call handed out the end of the last domain, or there were no
        // entries.
        if (!fEndOfDomain.empty() || !fCurrent)
            return false;
        fEndOfDomain = fCurrent->domain;
        return true;
    }

    // Loads the file of fCurrent and fills in what is known before any measuring. False drops the
    // entry without a record, for a missing or unreadable file. True keeps it, and a reason in
    // unsupported then tells analyze() to skip the measuring and write the record alone.
    bool cSampleDomainAnalyzer::prepareSample()
    {
        cAnalyzerSample& sample = *fCurrent;
        const std::shared_ptr<iTavrinGlobals> services = getTavrinGlobals();
        // The scan lists names of this platform, where "\" is a letter, but the resource service reads
        // it in a path as a folder separator and so cannot name such a file (or names another one):
        // it is recorded as a sample whose header cannot be read.
        const cAnalyzerEntry& entry = fEntries[size_t(fEntryIndex)];
        if (entry.scanned && !entry.flat && entry.path.find('\\') != std::string::npos)
        {
            LOG_INFO("Warning: %s : %s", "a file whose name holds a backslash cannot be read", sample.path.c_str());
            // The record may be keyed by this path, so it gets the file name when the folder of
            // the domain cannot be resolved.
            try
            {
                sample.normalizedPath =
                    wideToUtf8(services->getIOResourceInstance()->getResourcePath(sample.domain.c_str(), nullptr)) +
                    sample.path;
            }
            catch (...)
            {
                sample.normalizedPath = sample.filename;
            }
            sample.unsupported = "SampleHeaderException";
            return true;
        }
        if (!services->resourceExists(sample.domain.c_str(), sample.path.c_str(), sample.flat))
            return false;
        // Compared in lower case, so "Kick.TQAC" counts as compressed too.
        const bool compressed = toLowerAscii(extensionOf(sample.filename)) == ".tqac";
        fCurrentCompressed = compressed;

        try
        {
            services->getRawResource(sample.domain.c_str(), sample.path.c_str(), sample.flat, fCurrentBytes);
            std::string fullPath;
            bool known = true;
            // A path that cannot be resolved does not drop the sample: its bytes are already
            // loaded, so it goes on with its file name as path and with times of 0.
            try
            {
                fullPath = services->getFullPath(sample.domain.c_str(), sample.path.c_str(), sample.flat);
            }
            catch (...)
            {
                known = false;
            }
            if (!known)
            {
                sample.normalizedPath = sample.filename;
                sample.fileModifiedTime = 0;
                sample.fileAddedTime = 0;
            }
            else
            {
                sample.normalizedPath =
                    sample.domain == "sound" ? sample.filename : replaceAllCopy(fullPath, "\\", "/");
                // This overload reports failure through the error code instead of throwing. The
                // exception raised below ends in the handler of this block, which skips the file.
                boost::system::error_code error;
                const std::time_t modified = boost::filesystem::last_write_time(boost::filesystem::path(fullPath), error);
                if (error)
                    THROW(std::runtime_error("last_write_time failed: " + error.message()));
                sample.fileModifiedTime = int64_t(modified);
                // The time of this analysis, not a property of the file.
                sample.fileAddedTime = int64_t(std::time(nullptr));
            }
            // Size and hash cover the whole file, so entries for different regions of one file
            // share them.
            sample.fileSize = fCurrentBytes.size();
            sample.fileHash = md5Hex(fCurrentBytes.data(), fCurrentBytes.size());
            sample.offset = 0;
            if (known)
                LOG_INFO("cSampleDomainAnalyzer: analyzing: %s", fullPath.c_str());
        }
        catch (const std::exception& error)
        {
            LOG_INFO("Warning: %s : %s", error.what(), sample.path.c_str());
            return false;
        }

        try
        {
            readHeader(compressed);
        }
        catch (const std::exception& error)
        {
            // Unlike a file that cannot be read, one with a bad header keeps its record, with the
            // reason in unsupported.
            LOG_INFO("Warning: %s : %s", error.what(), sample.path.c_str());
            sample.unsupported = "SampleHeaderException";
            return true;
        }
        if (!sample.unsupported.empty())
            return true;
        readFilenameTags();
        // The division needs a sample rate that readHeader() has accepted, which is why
        // unsupported samples return before it. 22050 frames at 44100 Hz give 500 ms.
        sample.lengthMs = float(sample.length) * 1000.0f / float(sample.sampleRate);
        return true;
    }

    // Fills in rate, channels and region, from a reader on a stream for compressed files and from
    // the bytes already loaded for the others. Limits that are not met are noted in unsupported,
    // while exceptions are left to prepareSample(), which records them as SampleHeaderException.
    void cSampleDomainAnalyzer::readHeader(bool iCompressed)
    {
        cAnalyzerSample& sample = *fCurrent;
        int32_t fileFrames = 0;
        if (iCompressed)
        {
            std::shared_ptr<iQZResourceInputStream> stream =
                getTavrinGlobals()->openResource(sample.domain.c_str(), sample.path.c_str(), sample.flat);
            if (!stream)
                THROW(std::runtime_error("could not open " + sample.domain + "," + sample.path));
            cTQACReader reader(stream, nullptr);
            fileFrames = reader.getNumFrames();
            sample.length = fileFrames;
            sample.nChannels = reader.isMono() ? 1 : 2;
            sample.sampleRate = int32_t(reader.getSampleRate());
        }
        else
        {
            const cAudioSampleInfo info = getAudioSampleInfoFromMemory(int64_t(fCurrentBytes.size()),
                                                                       fCurrentBytes.data());
            fileFrames = info.frames;
            // Zero or less, such as the default of -1, asks for the whole file.
            sample.length = sample.length > 0 ? sample.length : info.frames;
            sample.nChannels = info.channels;
            sample.sampleRate = info.sampleRate;
            sample.format = toLowerAscii(extensionOf(sample.filename));
            if (!sample.format.empty())
                sample.format.erase(0, 1);
        }
        // An explicit region is limited to the file.
        sample.start = std::clamp(sample.start, 0, std::max(fileFrames, 0));
        // In a file of 1000 frames, start 900 with length 500 leaves 100 frames. A start of 1500
        // is moved to 1000 and leaves 0, which the length test below refuses for uncompressed
        // files.
        sample.length = std::min(sample.length, fileFrames - sample.start);

        if (iCompressed)
        {
            // Compressed files have to be at the analysis rate already. The length limit below
            // does not apply to them.
            if (sample.sampleRate != kAnalysisRate)
                sample.unsupported = "SampleRate";
            return;
        }
        // The rate is tested first because the length limit of 30 seconds is built from it: at
        // 44100 Hz, 1323000 frames pass and 1323001 do not. The product is taken in 64 bits, so a
        // huge rate from a header cannot overflow it.
        if (sample.sampleRate < 1)
            sample.unsupported = "SampleRate";
        else if (sample.nChannels != 1 && sample.nChannels != 2)
            sample.unsupported = "NumChannels";
        else if (sample.length < 1 || int64_t(sample.length) > 30 * int64_t(sample.sampleRate))
            sample.unsupported = "Length";
    }

    void cSampleDomainAnalyzer::readFilenameTags()
    {
        cAnalyzerSample& sample = *fCurrent;
        // Index 9 is the fallback, kept for other domains, for names without tags and for unknown
        // categories.
        sample.categoryIndex = 9;
        if (sample.domain == "app" || sample.domain == "sound")
        {
            // Three underscores, then four fields that each end in an underscore; the last two may
            // be empty, so "___Snare_Acoustic___1.wav" matches. Being static, the expression is
            // compiled once.
            static const boost::regex kTags("^___([a-zA-Z0-9]+)_([a-zA-Z0-9]+)_([a-zA-Z0-9]*)_([a-zA-Z0-9]*)_");
            boost::smatch match;
            if (boost::regex_search(sample.filename, match, kTags))
            {
                // The category is the first field after the underscores ("___Snare_Acoustic_..." is a Snare).
                const std::string category = match[1].str();
                // The comparison is exact, letter case included.
                for (int32_t i = 0; i < 10; ++i)
                    if (category == kCategoryNames[i])
                        sample.categoryIndex = i;
            }
            if (sample.categoryIndex == 9)
                LOG_INFO("Warning: Missing filename tags in: %s", sample.path.c_str());
        }
        sample.category = kCategoryNames[sample.categoryIndex];
    }

    // Completes the batch, waits for the script to take the previous one and then stores the text.
    // The wait has no time limit: it lasts until the value is empty or checkStop() throws.
    void cSampleDomainAnalyzer::writeBatch(std::string& ioText, int iOutput, const std::string& iEndOfDomain)
    {
        appendBatchStatus(ioText, iEndOfDomain);
        // Storing before the value is empty would overwrite a batch that the script has not taken
        // yet.
        while (!isModelTextEmpty(*fModel, iOutput))
        {
            QVR::OS::sleepMilliseconds(kBatchPollMs);
            fProgress.checkStop();
        }
        fModel->setString(iOutput, ioText.data(), int(ioText.size()));
        // The next records need an open table to go into, and analyze() compares with this header
        // to see whether any are pending.
        ioText = kBatchHeader;
    }
}
