/*
 * Turns analysed samples into the text and files that are handed out. A batch is one growing
 * string of Lua source: the header opens the outer table and sampleData, formatRecord() yields one
 * entry per sample, and appendBatchStatus() closes both tables, so the pieces form valid Lua in
 * that order alone. cSpectrogramExport works apart from this: add() extends a binary buffer and a
 * CSV text in step, and save() stores both with a small info block that gives the dimensions.
 */
#include "AnalyzerFormats.h"

#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/lua/LuaState.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace QVR::SampleAnalysis
{
    const char* const kBatchHeader = "{\n[\"sampleData\"] = {\n";

    namespace
    {
        // Shifting an unsigned copy puts the low byte first whatever the byte order of the
        // machine: 258 is appended as 02 01 00 00.
        void appendInt32LE(std::vector<uint8_t>& ioBytes, int32_t iValue)
        {
            const uint32_t v = uint32_t(iValue);
            for (int shift = 0; shift < 32; shift += 8)
                ioBytes.push_back(uint8_t(v >> shift));
        }

        // The literal goes in as it is, so callers pass numbers or text that is already quoted;
        // iName brings its own equals sign.
        void field(std::string& ioText, const char* iName, const std::string& iLiteral)
        {
            ioText += iName;
            ioText += iLiteral;
            ioText += ", ";
        }
        void textField(std::string& ioText, const char* iName, const std::string& iValue)
        {
            field(ioText, iName, Lua::quoteLuaString(iValue));
        }
        void floatField(std::string& ioText, const char* iName, float iValue)
        {
            ioText += iName;
            appendLuaFloat(ioText, iValue);
            ioText += ", ";
        }
    }

    void appendLuaFloat(std::string& ioText, float iValue)
    {
        // %g would print inf or nan, which Lua reads as names of variables, hence the divisions.
        // Finite values keep six digits: 1234567 becomes 1.23457e+06.
        if (std::isnan(iValue))
            ioText += "0/0";
        else if (std::isinf(iValue))
            ioText += iValue > 0 ? "1/0" : "-1/0";
        else
        {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%g", double(iValue));
            ioText += buffer;
        }
    }

    // Needs a text that began with kBatchHeader: the first brace closes sampleData, the last one
    // the outer table.
    void appendBatchStatus(std::string& ioText, const std::string& iEndOfDomain)
    {
        ioText += "},\n[\"batchStatus\"] = { endOfDomain = ";
        ioText += Lua::quoteLuaString(iEndOfDomain);
        ioText += " }\n}";
    }

    std::string formatRecord(cAnalyzerSample& ioSample, int32_t iKey)
    {
        if (!ioSample.unsupported.empty())
        {
            LOG_INFO("Unsupported sample: %s : %s", ioSample.filename.c_str(), ioSample.unsupported.c_str());
            // The caller's sample is overwritten as well, not just the text made from it.
            ioSample.lengthMs = -1.0f;
            ioSample.centroid = -1.0f;
            ioSample.loudness = 0.0f;
            ioSample.peak = -1.0f;
            ioSample.druminess = -1.0f;
            ioSample.lateTransient = -1.0f;
            ioSample.coords.assign(4, -1.0f);
        }
        std::string text = "[";
        text += iKey == -1 ? Lua::quoteLuaString(ioSample.normalizedPath) : std::to_string(iKey);
        text += "]={";
        textField(text, "normalizedPath=", normalizeUtf8Nfc(ioSample.normalizedPath));
        textField(text, "filename=", ioSample.filename);
        field(text, "fileModifiedTime=", std::to_string(ioSample.fileModifiedTime));
        field(text, "fileAddedTime=", std::to_string(ioSample.fileAddedTime));
        field(text, "fileSize=", std::to_string(ioSample.fileSize));
        textField(text, "fileHash=", ioSample.fileHash);
        field(text, "sampleRate=", std::to_string(ioSample.sampleRate));
        field(text, "nChannels=", std::to_string(ioSample.nChannels));
        textField(text, "domain=", ioSample.domain);
        field(text, "offset=", std::to_string(ioSample.offset));
        field(text, "length=", std::to_string(ioSample.length));
        floatField(text, "lengthMs=", ioSample.lengthMs);
        floatField(text, "centroid=", ioSample.centroid);
        floatField(text, "loudness=", ioSample.loudness);
        floatField(text, "peak=", ioSample.peak);
        floatField(text, "druminess=", ioSample.druminess);
        floatField(text, "lateTransient=", ioSample.lateTransient);
        text += "coords = { ";
        for (const float c : ioSample.coords)
        {
            appendLuaFloat(text, c);
            text += ", ";
        }
        text += "}, ";
        textField(text, "category=", ioSample.category);
        textField(text, "unsupported=", ioSample.unsupported);
        textField(text, "format=", ioSample.format);
        // Lua accepts a comma after the last entry of a table, so records can be appended without
        // knowing which one ends the batch.
        text += "},\n";
        return text;
    }

    void cSpectrogramExport::add(const cAnalyzerSample& iSample, int32_t iBuckets, int32_t iFrames)
    {
        // info() reports the last size seen for the whole export, so the samples must all bring
        // the same number of features.
        fFeatureSize = int32_t(iSample.features.size());
        // An offset rather than a pointer, because resize() may move the buffer.
        const size_t at = fBinary.size();
        fBinary.resize(at + iSample.features.size() * 4);
        // Little-endian IEEE floats on every platform this runs on.
        if (!iSample.features.empty())
            std::memcpy(fBinary.data() + at, iSample.features.data(), iSample.features.size() * 4);
        // Written with the first sample, so an export without samples has an empty CSV text, not a
        // lone heading.
        if (fCount == 0)
            fCsv = "path,freqBands,timeSlices,category,channels,sampleRate,drumfactor\n";
        char drumFactor[64];
        std::snprintf(drumFactor, sizeof drumFactor, "%f", double(iSample.druminess));
        // The path as it is: a comma in it breaks its row for a CSV reader.
        fCsv += iSample.normalizedPath + "," + std::to_string(iBuckets) + "," + std::to_string(iFrames) + "," +
                std::to_string(iSample.categoryIndex) + "," + std::to_string(iSample.nChannels) + "," +
                std::to_string(iSample.sampleRate) + "," + drumFactor + "\n";
        ++fCount;
    }

    // Eight bytes: features per sample, then the number of samples. With 1024 and 3, the binary
    // buffer holds 1024 * 3 * 4 = 12288 bytes.
    std::vector<uint8_t> cSpectrogramExport::info() const
    {
        std::vector<uint8_t> bytes;
        appendInt32LE(bytes, fCount > 0 ? fFeatureSize : 0);
        appendInt32LE(bytes, fCount);
        return bytes;
    }

    void cSpectrogramExport::save(iTavrinGlobals& ioServices) const
    {
        // Gives a valid address where data() of an empty buffer may be null; the size passed with
        // it is still 0.
        static const uint8_t kNothing = 0;
        const std::vector<uint8_t> infoBytes = info();
        ioServices.saveRawResource("user", "spectrograms.bin", true, fBinary.empty() ? &kNothing : fBinary.data(),
                                   fBinary.size(), false);
        ioServices.saveRawResource("user", "spectrograms.info", true, infoBytes.data(), infoBytes.size(), false);
        ioServices.saveRawResource("user", "spectrograms.csv", true, fCsv.empty() ? &kNothing : (const void*)fCsv.data(),
                                   fCsv.size(), false);
    }

    // The shift is the negated minimum: a smallest value of -2.5 gives a shift by 2.500000. One
    // scale for all axes keeps their proportions. Entries beyond the shorter list are left out.
    std::string calibrationText(const std::vector<int32_t>& iAxes, const std::vector<std::pair<float, float>>& iRanges,
                                float iMaxRange)
    {
        std::string text;
        char number[400];
        for (size_t k = 0; k < iAxes.size() && k < iRanges.size(); ++k)
        {
            std::snprintf(number, sizeof number, "%f", double(-iRanges[k].first));
            text += "\nShift coordinates on axis " + std::to_string(iAxes[k]) + " by " + number;
            std::snprintf(number, sizeof number, "%f", double(iMaxRange));
            text += "\nScale coordinates on axis " + std::to_string(iAxes[k]) + " by " + number;
        }
        return text;
    }
}
