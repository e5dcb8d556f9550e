#pragma once
// A trained model held in memory: its file's bytes, the model read from them and its interpreter,
// and the JSON metadata and label lists packed into the same file as an appended zip archive.

#include "tavrin/inference/interpreter/Interpreter.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace QVR
{
    using tModelBytes = std::shared_ptr<const std::vector<uint8_t>>;

    class cTFLiteModel
    {
    public:
        // Throws std::runtime_error "failed to create TFLiteInterpreter" when the bytes are no model
        // this interpreter can run (a failed verification, an unknown operator or tensor type).
        explicit cTFLiteModel(tModelBytes iModelBytes);

        Inference::cInterpreter& interpreter() { return *fInterpreter; }
        const tModelBytes& modelBytes() const { return fModelBytes; }

        // Float32 data of a tensor with at least iCount values; std::runtime_error otherwise, so no
        // copy reaches past a tensor. A quantised tensor (a full-integer model's inputs and outputs)
        // gives a float copy of its real values: invoke() quantises the copies of graph inputs into
        // their tensors first (rounding to nearest with the tensor's scale and zero point, clamped)
        // and refreshes the copies of every other tensor afterwards.
        float* floatTensor(int32_t iTensorIndex, size_t iCount);
        float* floatInput(size_t iPosition, size_t iCount);
        float* floatOutput(size_t iPosition, size_t iCount);
        // Input and output element counts (0 for a missing tensor or one of neither float nor
        // quantised values).
        size_t floatInputSize(size_t iPosition);
        size_t floatOutputSize(size_t iPosition);
        // Resize/allocate/invoke that log and throw std::runtime_error when the interpreter refuses:
        // "failed to allocate the model's tensors: " and the interpreter's reports of the refusal
        // (the reason first, then the operator), "; " between them; so for the others.
        void resizeInput(size_t iPosition, const std::vector<int32_t>& iDims);
        void allocate();
        void invoke();

        tModelBytes fModelBytes;
        std::unique_ptr<Inference::cModelGraph> fModel;
        std::unique_ptr<Inference::cInterpreter> fInterpreter;
        juce::var fMetadata;

    private:
        // The float copies of quantised tensors handed out, by tensor index.
        std::map<int32_t, Inference::cTensor> fFloatCopies;
        // The quantised tensor's float copy, made (or remade after a resize) from its current values.
        Inference::cTensor* floatCopy(int32_t iTensorIndex);
    };

    // The "metadata.json" of the model's file, or a null value when the file holds no such entry.
    juce::var readModelMetadata(const cTFLiteModel& iModel);
    // The lines of an entry of the zip the model file's bytes end with, without their terminators;
    // empty when the entry is absent. Entries (and the metadata) that inflate beyond 16 MiB, or
    // cannot be read whole, throw std::runtime_error.
    std::vector<std::string> readZipTextLines(const std::vector<uint8_t>& iBytes, const std::string& iEntryName);
    // Whether the zip view of the bytes has that entry.
    bool modelFileHasEntry(const std::vector<uint8_t>& iBytes, const std::string& iEntryName);

    // The model file with the given entries appended as a zip archive whose offsets count from the
    // file's start, as the metadata packing of model files does.
    std::vector<uint8_t> packModelFiles(const std::vector<uint8_t>& iModel,
                                        const std::map<std::string, std::string>& iEntries, int iCompressionLevel = 0);
}
