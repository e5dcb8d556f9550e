/*
 * Runs a trained model from bytes held in memory, and reads or writes the zip archive that can
 * follow it in the same file. A caller constructs the model, resizes inputs where needed,
 * allocates, writes through the float input pointers, invokes and reads the outputs. Where a
 * tensor is quantised, those pointers lead to float copies kept by tensor index, which invoke()
 * carries into and out of the interpreter. Errors the interpreter reports during a call are
 * gathered per thread and become the text of the exception. The archive functions work on the
 * bytes alone.
 */
#include "TFLiteModel.h"

#include "platform/common/Exceptions.h"
#include "tavrin/inference/model/Quantization.h"
#include "tavrin/resources/ZipEntryContent.h"

#include <algorithm>

namespace QVR
{
    namespace
    {
        // The reports made on this thread while a call of the wrapper is under way (null between
        // calls): the exception that follows a refusal carries them.
        thread_local std::vector<std::string>* tCallReports = nullptr;

        // Interpreter reports go to the log; the wrapper turns a failure into its own exception.
        class cReporter : public Inference::iErrorReporter
        {
        public:
            void report(const std::string& iMessage) override
            {
                LOG_ERROR("TFLite: %s", iMessage.c_str());
                if (tCallReports)
                    tCallReports->push_back(iMessage);
            }
        };
        // One reporter serves the models of all threads. It has no state of its own: the list it
        // appends to is thread-local, so reports made on different threads do not mix.
        cReporter gReporter;

        // Collects the reports of one call; what() gives the failure with its reasons, first first.
        class cCallReports
        {
        public:
            // The previous list is remembered and put back by the destructor, so a call made
            // inside another one collects its own reports and the outer call then goes on
            // collecting.
            cCallReports() : fOuter(tCallReports) { tCallReports = &fReports; }
            ~cCallReports() { tCallReports = fOuter; }
            // tCallReports holds the address of this object's own list, so a copy would leave it
            // pointing at the wrong object.
            cCallReports(const cCallReports&) = delete;
            cCallReports& operator=(const cCallReports&) = delete;

            std::string failure(const std::string& iWhat) const
            {
                // With the reports "x" and "y", the failure "f" reads "f: x; y"; without reports
                // it stays "f".
                std::string text = iWhat;
                for (size_t i = 0; i < fReports.size(); ++i)
                    text += (i == 0 ? ": " : "; ") + fReports[i];
                return text;
            }

        private:
            std::vector<std::string> fReports;
            std::vector<std::string>* fOuter;
        };

        [[noreturn]] void failedToCreate()
        {
            // The text and site are what the model's users and their logs have always seen.
            {
                cTraceScope throwScope(true, eLogLevel_Info);
                throwScope.beginText("Exception thrown");
                ThrowDetail::logThrowSite("std::runtime_error { \"failed to create TFLiteInterpreter\" }",
                                          "source/tavrin/TFLiteUtils", 36);
                traceStack();
                ThrowDetail::logCaughtWhat("failed to create TFLiteInterpreter");
            }
            throw std::runtime_error("failed to create TFLiteInterpreter");
        }

        // Adds to a little-endian 32-bit field in place. The bytes are assembled and split by
        // hand, so neither the alignment of iAt nor the machine's byte order matters; the four
        // bytes from iAt on must exist.
        void patch32(std::vector<uint8_t>& ioBytes, size_t iAt, uint32_t iAdd)
        {
            uint32_t value = uint32_t(ioBytes[iAt]) | uint32_t(ioBytes[iAt + 1]) << 8 |
                             uint32_t(ioBytes[iAt + 2]) << 16 | uint32_t(ioBytes[iAt + 3]) << 24;
            value += iAdd;
            for (int i = 0; i < 4; ++i)
                ioBytes[iAt + size_t(i)] = uint8_t(value >> (8 * i));
        }

        uint16_t read16(const std::vector<uint8_t>& iBytes, size_t iAt)
        {
            return uint16_t(iBytes[iAt] | iBytes[iAt + 1] << 8);
        }
    }

    cTFLiteModel::cTFLiteModel(tModelBytes iModelBytes) : fModelBytes(std::move(iModelBytes))
    {
        // Null bytes leave fModel null and so end in the same exception as bytes that are refused.
        if (fModelBytes)
            fModel = Inference::cModelGraph::buildFromBuffer(fModelBytes->data(), fModelBytes->size(), gReporter);
        static const Inference::cBuiltinOpResolver sResolver;
        if (!fModel || Inference::cInterpreterBuilder(*fModel, sResolver, gReporter).build(fInterpreter) !=
                           Inference::eStatus::Ok)
            failedToCreate();
    }

    Inference::cTensor* cTFLiteModel::floatCopy(int32_t iTensorIndex)
    {
        Inference::cTensor* tensor = fInterpreter->tensor(iTensorIndex);
        if (!tensor || !Inference::holdsQuantisedValues(*tensor))
            return nullptr;
        auto found = fFloatCopies.find(iTensorIndex);
        // The element count is the sign of a resize here. While it is unchanged the existing copy
        // is returned as it is, so values the caller has written into an input's copy are not
        // overwritten by asking for the pointer again.
        if (found == fFloatCopies.end() || found->second.elements() != tensor->elements())
        {
            Inference::cTensor copy = Inference::dequantisedShape(*tensor);
            copy.resizeStorage(tensor->elements());
            Inference::copyOperand(*tensor, copy);
            // A map does not move its other elements on insertion, so copies of other tensors
            // handed out earlier stay where they are. Replacing the copy under this index does end
            // the use of float pointers taken from the old one.
            found = fFloatCopies.insert_or_assign(iTensorIndex, std::move(copy)).first;
        }
        return &found->second;
    }

    float* cTFLiteModel::floatTensor(int32_t iTensorIndex, size_t iCount)
    {
        Inference::cTensor* tensor = fInterpreter->tensor(iTensorIndex);
        // A tensor that has float data is used directly; the copy is made only for one without.
        // Callers need not know which kind they hold, as long as they write inputs before invoke()
        // and read outputs after it.
        if (tensor && !tensor->floatData())
            tensor = floatCopy(iTensorIndex);
        // The same exception covers a missing tensor, a type with no real values and too few
        // elements. More elements than iCount are accepted.
        if (!tensor || !tensor->floatData() || size_t(tensor->elements()) < iCount)
            THROW(std::runtime_error("model tensor " + std::to_string(iTensorIndex) + " holds fewer than " +
                                     std::to_string(iCount) + " float values"));
        return tensor->floatData();
    }

    float* cTFLiteModel::floatInput(size_t iPosition, size_t iCount)
    {
        // iPosition counts within the graph's input list, whose entries are tensor indices: if
        // that list is {7, 3}, position 1 means tensor 3.
        const auto& inputs = fInterpreter->inputs();
        if (iPosition >= inputs.size())
            THROW(std::runtime_error("the model has no input " + std::to_string(iPosition)));
        return floatTensor(inputs[iPosition], iCount);
    }

    float* cTFLiteModel::floatOutput(size_t iPosition, size_t iCount)
    {
        const auto& outputs = fInterpreter->outputs();
        if (iPosition >= outputs.size())
            THROW(std::runtime_error("the model has no output " + std::to_string(iPosition)));
        return floatTensor(outputs[iPosition], iCount);
    }

    namespace
    {
        size_t realValueCount(const Inference::cTensor* iTensor)
        {
            // Quantised tensors are counted without making their float copy, so asking for a size
            // does not touch fFloatCopies.
            return iTensor && (iTensor->floatData() || Inference::holdsQuantisedValues(*iTensor))
                       ? size_t(iTensor->elements())
                       : 0;
        }
    }

    size_t cTFLiteModel::floatInputSize(size_t iPosition) { return realValueCount(fInterpreter->input(iPosition)); }

    size_t cTFLiteModel::floatOutputSize(size_t iPosition) { return realValueCount(fInterpreter->output(iPosition)); }

    void cTFLiteModel::resizeInput(size_t iPosition, const std::vector<int32_t>& iDims)
    {
        // The collector has to exist before the interpreter is called, because reports made
        // earlier reach only the log.
        const cCallReports reports;
        if (fInterpreter->resizeInputTensor(iPosition, iDims) != Inference::eStatus::Ok)
            THROW(std::runtime_error(reports.failure("failed to resize the model's input")));
    }

    void cTFLiteModel::allocate()
    {
        const cCallReports reports;
        if (fInterpreter->allocateTensors() != Inference::eStatus::Ok)
            THROW(std::runtime_error(reports.failure("failed to allocate the model's tensors")));
    }

    void cTFLiteModel::invoke()
    {
        const std::vector<int32_t>& inputs = fInterpreter->inputs();
        // Decides the direction of copying: float to tensor before the run for graph inputs,
        // tensor to float after it for all other copies.
        auto isInput = [&](int32_t iIndex) { return std::find(inputs.begin(), inputs.end(), iIndex) != inputs.end(); };
        // A copy whose tensor was resized since it was made no longer matches it: it is remade from
        // the tensor when next asked for.
        for (auto it = fFloatCopies.begin(); it != fFloatCopies.end();)
        {
            Inference::cTensor* tensor = fInterpreter->tensor(it->first);
            // Copying between tensors of different element counts has to be avoided, so stale
            // copies go before any values move. Pointers into a dropped copy end with it, and
            // values written there do not reach the model: after a resize, ask for the pointer
            // again before writing.
            if (!tensor || tensor->elements() != it->second.elements())
                it = fFloatCopies.erase(it);
            else
            {
                if (isInput(it->first))
                    Inference::copyOperand(it->second, *tensor);
                ++it;
            }
        }
        const cCallReports reports;
        if (fInterpreter->invoke() != Inference::eStatus::Ok)
            THROW(std::runtime_error(reports.failure("failed to invoke the model")));
        // Reached only after a successful run: when the interpreter refuses, the exception leaves
        // the output copies with their earlier values. Input copies are skipped, so they keep the
        // caller's unrounded floats for the next run.
        for (auto& [index, copy] : fFloatCopies)
            if (!isInput(index))
                Inference::copyOperand(*fInterpreter->tensor(index), copy);
    }

    namespace
    {
        // Metadata and label lists are small texts; a packed entry that inflates beyond this is refused.
        constexpr std::ptrdiff_t kMaxEntryBytes = 16 << 20;
        // How the reader's texts name the bytes.
        const std::string kModelFile = "the model file";

        // The entries of the zip the model file ends with; none when it ends with no whole zip.
        std::vector<tZipEntryRecord> zipEntriesOf(const iZipBytes& iBytes)
        {
            std::vector<tZipEntryRecord> records;
            // A non-empty result is the reader's failure text. It is dropped on purpose, since a
            // model file without an archive is normal and simply counts as having no entries.
            if (!readZipEntryRecords(iBytes, kModelFile, records).empty())
                records.clear();
            return records;
        }

        const tZipEntryRecord* findEntry(const std::vector<tZipEntryRecord>& iRecords, const std::string& iEntryName)
        {
            // Names must match exactly, letter case included, and the first record wins among
            // duplicates.
            for (const tZipEntryRecord& record : iRecords)
                if (record.fStoredName == iEntryName)
                    return &record;
            return nullptr;
        }

        // The entry's whole text; false when the entry is absent. An entry that cannot be read
        // whole throws.
        bool readEntryText(const std::vector<uint8_t>& iBytes, const std::string& iEntryName, std::string& oText)
        {
            const cZipMemoryBytes bytes(iBytes.data(), iBytes.size());
            const std::vector<tZipEntryRecord> records = zipEntriesOf(bytes);
            const tZipEntryRecord* entry = findEntry(records, iEntryName);
            if (!entry)
                return false;
            cZipEntryContent in(bytes, kModelFile, *entry, iEntryName);
            std::string failed = in.open();
            oText.clear();
            char block[64 * 1024];
            // count starts at 1 only to enter the loop; a read that gives 0 bytes ends it, as does
            // a failure text from open() or read().
            for (size_t count = 1; failed.empty() && count > 0;)
            {
                failed = in.read(block, sizeof block, count);
                oText.append(block, count);
                // Checked after each block, so the text grows at most one block of 64 KiB past the
                // limit, whatever size the record declares.
                if (std::ptrdiff_t(oText.size()) > kMaxEntryBytes)
                    THROW(std::runtime_error("the model file's entry " + iEntryName + " is too large"));
            }
            // Reading can stop without a failure text before the declared size is reached, so the
            // lengths are compared as well.
            if (failed.empty() && oText.size() != entry->fUnpackedSize)
                failed = "it does not hold the " + std::to_string(entry->fUnpackedSize) + " bytes its record declares";
            if (!failed.empty())
                THROW(std::runtime_error("the model file's entry " + iEntryName + " cannot be read: " + failed));
            return true;
        }
    }

    juce::var readModelMetadata(const cTFLiteModel& iModel)
    {
        std::string text;
        // The entry limit of 16 MiB also keeps the length within the int taken by fromUTF8. Text
        // that is not valid JSON gives a null value, just like an absent entry.
        if (!readEntryText(*iModel.fModelBytes, "metadata.json", text))
            return juce::var();
        return juce::JSON::parse(juce::String::fromUTF8(text.data(), int(text.size())));
    }

    std::vector<std::string> readZipTextLines(const std::vector<uint8_t>& iBytes, const std::string& iEntryName)
    {
        std::vector<std::string> lines;
        std::string text;
        if (!readEntryText(iBytes, iEntryName, text))
            return lines;
        size_t start = 0;
        // Blank lines are kept, so a line's position in the list matches its position in the file,
        // but a final newline adds no extra line: "a\r\n\nb\n" gives "a", "" and "b".
        while (start < text.size())
        {
            size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(std::move(line));
            start = end + 1;
        }
        return lines;
    }

    bool modelFileHasEntry(const std::vector<uint8_t>& iBytes, const std::string& iEntryName)
    {
        // Looks only at the archive's records; the entry is not unpacked, so true does not promise
        // that its text can be read.
        const cZipMemoryBytes bytes(iBytes.data(), iBytes.size());
        return findEntry(zipEntriesOf(bytes), iEntryName) != nullptr;
    }

    std::vector<uint8_t> packModelFiles(const std::vector<uint8_t>& iModel,
                                        const std::map<std::string, std::string>& iEntries, int iCompressionLevel)
    {
        juce::ZipFile::Builder builder;
        // The builder takes ownership of the stream, and the stream keeps its own copy of the
        // text. The default time gives equal input the same entry times on each run.
        for (const auto& [name, text] : iEntries)
            builder.addEntry(new juce::MemoryInputStream(text.data(), text.size(), true), iCompressionLevel, juce::String(name),
                             juce::Time());
        juce::MemoryOutputStream zipStream;
        builder.writeToStream(zipStream, nullptr);
        std::vector<uint8_t> zip(static_cast<const uint8_t*>(zipStream.getData()),
                                 static_cast<const uint8_t*>(zipStream.getData()) + zipStream.getDataSize());
        // The builder counts offsets from the zip's own start: move them by the model's length.
        const uint32_t shift = uint32_t(iModel.size());
        // The zip's end record is its last 22 bytes, as no archive comment is written. It holds
        // the number of entries at +10 and the start of the central directory at +16.
        const size_t end = zip.size() - 22;
        const uint16_t entries = read16(zip, end + 10);
        // Read before the shift is applied, because the walk below indexes the zip on its own,
        // without the model in front.
        size_t at = size_t(zip[end + 16]) | size_t(zip[end + 17]) << 8 | size_t(zip[end + 18]) << 16 |
                    size_t(zip[end + 19]) << 24;
        for (uint16_t i = 0; i < entries; ++i)
        {
            // Field +42 of a directory record is the offset of the entry's local header: with a
            // model of 1000 bytes, the first entry moves from 0 to 1000.
            patch32(zip, at + 42, shift);
            // A record is 46 bytes plus its name, extra field and comment, whose lengths stand at
            // +28, +30 and +32. For "metadata.json" with neither extra field nor comment the step
            // is 46 + 13 = 59.
            at += 46 + read16(zip, at + 28) + read16(zip, at + 30) + read16(zip, at + 32);
        }
        patch32(zip, end + 16, shift);
        std::vector<uint8_t> file = iModel;
        file.insert(file.end(), zip.begin(), zip.end());
        return file;
    }
}
