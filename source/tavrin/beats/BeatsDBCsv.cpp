// The "MidiDb.csv" catalogue: two header lines (column names, type names), then one line per
// record with its 22 cells, the MIDI last as hex text.

#include "BeatsDB.h"

#include "platform/common/CsvTable.h"
#include "platform/common/LogUtils.h"
#include "platform/common/StringUtils.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace
{
    const char* const kColumns[22] = {"FileName", "Group",    "Variant",   "IsMainVariant", "Library",    "ProductId",
                                      "Category", "TimeSign", "Tempo",     "IsBeat",        "IsFill",     "Swing",
                                      "Complexity", "Intensity", "HH_Type", "SN_Type",      "HH_Vel",     "SN_Vel",
                                      "KK_Vel",   "IsWhitelisted", "MidiMD5", "MidiData"};
    const char* const kTypes[22] = {"string", "string", "string", "bool",   "string", "string", "string", "string",
                                    "float",  "bool",   "bool",   "float",  "float",  "float",  "int",    "int",
                                    "int",    "int",    "int",    "bool",   "string", "string"};

    // A text cell in double quotes; a quote inside is doubled so that the reader gets it back.
    void appendQuoted(std::string& ioLine, const std::string& iText)
    {
        ioLine += '"';
        for (const char c : iText)
        {
            if (c == '"')
                ioLine += '"';
            ioLine += c;
        }
        ioLine += "\",";
    }

    void appendBool(std::string& ioLine, bool iValue) { ioLine += iValue ? "\"true\"," : "\"false\","; }

    // "%f" in the C locale: six decimals.
    void appendFloat(std::string& ioLine, float iValue)
    {
        char buffer[64];
        const std::to_chars_result result =
            std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(iValue), std::chars_format::fixed, 6);
        ioLine.append(buffer, result.ptr);
        ioLine += ',';
    }

    void appendInt(std::string& ioLine, int32_t iValue)
    {
        ioLine += std::to_string(iValue);
        ioLine += ',';
    }

    // atof in the C locale: leading blanks and a sign, then the longest number; 0 for none.
    float cellFloat(const char* iText)
    {
        while (std::isspace(static_cast<unsigned char>(*iText)))
            ++iText;
        bool negative = false;
        if (*iText == '+' || *iText == '-')
            negative = *iText++ == '-';
        double value = 0.0;
        const char* end = iText + std::char_traits<char>::length(iText);
        if (std::from_chars(iText, end, value).ec != std::errc())
            value = 0.0;
        return static_cast<float>(negative ? -value : value);
    }

    int32_t cellInt(const char* iText)
    {
        int value = 0;
        parseInt(iText, value);
        return value;
    }

    bool cellBool(const char* iText) { return std::string(iText) == "true"; }

    std::string joined(const char* const (&iNames)[22])
    {
        std::string line;
        for (int i = 0; i < 22; ++i)
        {
            if (i != 0)
                line += ',';
            line += iNames[i];
        }
        return line + "\n";
    }
}

std::string cBeatsDB::toMidiDbCsv(bool iWithHeader) const
{
    std::string text;
    if (iWithHeader)
        text = joined(kColumns) + joined(kTypes);
    for (const cBeatsDBEntry& e : fEntries)
    {
        if (e.ProductId.empty() && e.Library == "Recording")
            continue;
        std::string line;
        appendQuoted(line, e.FileName);
        appendQuoted(line, e.Group);
        appendQuoted(line, e.Variant);
        appendBool(line, e.IsMainVariant);
        appendQuoted(line, e.Library);
        appendQuoted(line, e.ProductId);
        appendQuoted(line, e.Category);
        appendQuoted(line, e.TimeSign);
        appendFloat(line, e.Tempo);
        appendBool(line, e.IsBeat);
        appendBool(line, e.IsFill);
        appendFloat(line, e.Swing);
        appendFloat(line, e.Complexity);
        appendFloat(line, e.Intensity);
        appendInt(line, e.HH_Type);
        appendInt(line, e.SN_Type);
        appendInt(line, e.HH_Vel);
        appendInt(line, e.SN_Vel);
        appendInt(line, e.KK_Vel);
        appendBool(line, e.IsWhitelisted);
        line += e.MidiMD5;
        line += ',';
        line += midiFileToHex(e.MidiData);
        line += '\n';
        text += line;
    }
    return text;
}

void cBeatsDB::appendMidiDbCsv(const std::string& iText)
{
    const cCsvTable table(iText.c_str(), static_cast<int>(iText.size()), ',', '"', '\r', '\n');
    for (int row = 2; row < table.getNumRows(); ++row)
    {
        auto cell = [&](int iColumn) { return table.getCell(row, iColumn); };
        cBeatsDBEntry e;
        e.FileName = cell(0);
        e.Group = cell(1);
        e.Variant = cell(2);
        e.IsMainVariant = cellBool(cell(3));
        e.Library = cell(4);
        e.ProductId = cell(5);
        e.Category = cell(6);
        e.TimeSign = cell(7);
        e.Tempo = cellFloat(cell(8));
        e.IsBeat = cellBool(cell(9));
        e.IsFill = cellBool(cell(10));
        e.Swing = cellFloat(cell(11));
        e.Complexity = cellFloat(cell(12));
        e.Intensity = cellFloat(cell(13));
        e.HH_Type = cellInt(cell(14));
        e.SN_Type = cellInt(cell(15));
        e.HH_Vel = cellInt(cell(16));
        e.SN_Vel = cellInt(cell(17));
        e.KK_Vel = cellInt(cell(18));
        e.IsWhitelisted = cellBool(cell(19));
        e.MidiMD5 = cell(20);
        const std::string midi = cell(21);
        // A failed read keeps what it read; the record is added in any case.
        if (!midi.empty())
            midiFileFromHex(midi, e.MidiData);
        addEntry(e);
    }
}

void cBeatsDB::parseMidiDbCsvs(const std::string& iDomain)
{
    const std::shared_ptr<iTavrinGlobals> services = getTavrinGlobals();
    std::vector<std::string> files;
    services->getFlatFileList(iDomain.c_str(), "csv", true, false, false, files);
    for (const std::string& path : files)
    {
        if (path.find(kCsvName) == std::string::npos)
            continue;
        LOG_INFO("Starting midi db parsing in %s...", iDomain.c_str());
        std::string text;
        services->getTextResource(iDomain.c_str(), path.c_str(), true, text);
        appendMidiDbCsv(text);
    }
    LOG_INFO("Finished parsing midi db!");
}

void cBeatsDB::writeMidiDbCsv(const std::string& iDomain, const std::string& iPath, bool iAppend) const
{
    const std::shared_ptr<iTavrinGlobals> services = getTavrinGlobals();
    const bool header = !iAppend || !services->resourceExists(iDomain.c_str(), iPath.c_str(), true);
    if (header)
        LOG_INFO("%s in %s does not exist, creating header...", iPath.c_str(), iDomain.c_str());
    services->saveTextResource(iDomain.c_str(), iPath.c_str(), true, toMidiDbCsv(header), iAppend);
    LOG_INFO("Done updating Midi db.");
}
