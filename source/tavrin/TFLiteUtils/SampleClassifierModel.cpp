/*
 * Scores segments of a sample against lists of label names stored in the model file. The
 * constructor picks rate and input shape by model kind and loads a label list per output; classify
 * resamples once, then runs the model for each segment in turn. The name of an output links the
 * two: it is the key into fLabels and into the result.
 */
#include "SampleClassifierModel.h"

#include "platform/common/Exceptions.h"

namespace QVR
{
    cSampleClassifierModel::cSampleClassifierModel(tModelBytes iModelBytes, bool iYamnet)
        : fSampleRate(iYamnet ? 16000 : 44100), fSignatureName("serving_default"), fModel(std::move(iModelBytes))
    {
        const std::vector<uint8_t>& bytes = *fModel.fModelBytes;
        std::vector<int32_t> dims;
        if (iYamnet)
        {
            dims = {15600};
            // The key "labels" is the name classify gives to the first output when the model has
            // no signature outputs.
            fLabels["labels"] = readZipTextLines(bytes, "yamnet_label_list.txt");
        }
        else
        {
            dims = {1, 16384, 1};
            for (const auto& output : fModel.interpreter().signatureOutputs(fSignatureName))
            {
                const std::string entry = "classifier-" + output.first + ".txt";
                // A missing list is refused while loading, so it does not first show up in
                // classify.
                if (!modelFileHasEntry(bytes, entry))
                    THROW(std::runtime_error("missing label list " + entry));
                fLabels[output.first] = readZipTextLines(bytes, entry);
            }
        }
        fModel.resizeInput(0, dims);
        fModel.allocate();
    }

    std::map<std::string, std::vector<cSampleClassifierModel::tScores>>
    cSampleClassifierModel::classify(const cAudioSample& iAudio, std::vector<tSampleSegment> iSegments)
    {
        Inference::cInterpreter& interpreter = fModel.interpreter();
        std::map<std::string, int32_t> outputs = interpreter.signatureOutputs(fSignatureName);
        if (outputs.empty())
        {
            if (interpreter.outputs().empty())
                THROW(std::runtime_error("the classifier model has no output"));
            outputs = {{"labels", interpreter.outputs()[0]}};
        }
        const Inference::cTensor* input = interpreter.input(0);
        if (!input || input->fDims.empty())
            THROW(std::runtime_error("the classifier model has no input of known length"));
        // The length is the only dimension of a flat input and otherwise the second: {15600} gives
        // 15600, {1, 16384, 1} gives 16384.
        const size_t inputLength = size_t(input->fDims.size() == 1 ? input->fDims[0] : input->fDims[1]);
        float* row = fModel.floatInput(0, inputLength);
        const size_t rowLength = fModel.floatInputSize(0);

        const std::vector<float> samples = monoAtRate(iAudio, fSampleRate, iSegments);
        std::map<std::string, std::vector<tScores>> result;
        // One run per segment, in order, so entry i of every result list belongs to segment i.
        // Without segments the map is empty.
        for (const tSampleSegment& segment : iSegments)
        {
            copySegment(samples, segment, row, inputLength);
            // The tensor may hold more than inputLength values; the rest is zeroed before each
            // run.
            std::fill(row + inputLength, row + rowLength, 0.0f);
            fModel.invoke();
            for (const auto& [name, tensorIndex] : outputs)
            {
                auto labels = fLabels.find(name);
                if (labels == fLabels.end())
                    throw std::out_of_range("invalid unordered_map<K, T> key");
                const Inference::cTensor* tensor = interpreter.tensor(tensorIndex);
                // The shorter of labels and scores decides, so surplus labels or scores are left
                // out.
                const size_t count = std::min(labels->second.size(), size_t(tensor->elements()));
                const float* scores = fModel.floatTensor(tensorIndex, count);
                tScores scored;
                for (size_t i = 0; i < count; ++i)
                    scored.emplace(labels->second[i], scores[i]);  // a repeated label keeps its first score
                result[name].push_back(std::move(scored));
            }
        }
        return result;
    }
}
