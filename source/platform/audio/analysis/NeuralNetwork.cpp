/*
 * Evaluates and trains small dense networks, and runs a separate projection network loaded from a
 * binary blob. A trainable network is built with random weights, which parsing a text then
 * overwrites; evaluation passes a matrix of rows up through the layers and leaves each layer's
 * output in place. Training relies on those stored outputs to propagate errors back down and
 * update weights and biases. The projection network has to be loaded before it can project, and it
 * too keeps its working values inside its layers. Both kinds therefore change during evaluation,
 * so one network must not be evaluated by two threads at once.
 */
#include "NeuralNetwork.h"

#include "platform/common/Exceptions.h"
#include "platform/common/MathConstants.h"
#include "platform/common/NumericUtils.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace
{
    // A network file is outside input; this bounds what a bogus header can make us allocate.
    constexpr uint64_t kMaxNetworkWeights = 1000000;
    // Limits the list of sizes read before the total number of weights can be checked.
    constexpr uint64_t kMaxLayerCount = 1000;

    // Box-Muller's second value, handed out by the next draw (shared by all networks).
    bool sHaveSpare = false;
    float sSpare = 0.0f;

    // Box-Muller turns two uniform draws into two normal values: the cosine half is returned and
    // the sine half kept for the next call. The spare lives in unguarded static state, so
    // concurrent calls would race, and the sequence a caller gets depends on earlier calls.
    float standardNormal()
    {
        if (sHaveSpare)
        {
            sHaveSpare = false;
            return sSpare;
        }
        float u1, u2;
        // A draw of zero for u1 would make the logarithm infinite, so both values are drawn again.
        do
        {
            u1 = static_cast<float>(teqRand()) / 32767.0f;
            u2 = static_cast<float>(teqRand()) / 32767.0f;
        } while (u1 <= FLT_MIN);
        const float r = std::sqrt(-2.0f * std::log(u1));
        const float t = QVR::Math::kTwoPiF * u2;
        sSpare = r * std::sin(t);
        sHaveSpare = true;
        return r * std::cos(t);
    }

    // Reads one value per line without ever looking past the end of the text.
    class cLineReader
    {
    public:
        explicit cLineReader(const char* iText) : fPos(iText), fEnd(iText + std::strlen(iText)) {}

        // Cuts at the newline or, on an unterminated last line, at the end of the text. A final
        // newline does not produce an extra empty line. A carriage return stays in the result, and
        // the callers cope with it. The line number advances here, so an error raised after this
        // call names the line just read.
        std::string nextLine(const char* iWhat)
        {
            if (fPos >= fEnd)
                THROW(xQZFormatException(std::string("Network text ends before ") + iWhat + " (line " +
                                         std::to_string(fLine + 1) + ")"));
            const char* lineEnd = static_cast<const char*>(std::memchr(fPos, '\n', fEnd - fPos));
            if (!lineEnd)
                lineEnd = fEnd;
            std::string line(fPos, lineEnd);
            fPos = lineEnd < fEnd ? lineEnd + 1 : fEnd;
            ++fLine;
            return line;
        }

        uint64_t readCount(const char* iWhat)
        {
            const std::string line = nextLine(iWhat);
            const char* p = line.c_str();
            while (*p == ' ' || *p == '\t' || *p == '\r')
                ++p;
            // strtoull would accept a minus sign and wrap the value to a huge positive number, so
            // the first character must be a digit. Text after the digits is ignored.
            if (*p < '0' || *p > '9')
                fail(iWhat);
            // strtoull leaves errno alone on success, so a stale ERANGE would otherwise reject a
            // good number.
            errno = 0;
            char* end = nullptr;
            const unsigned long long value = std::strtoull(p, &end, 10);
            if (errno == ERANGE)
                fail(iWhat);
            return value;
        }

        // Returns the first run of characters without whitespace and ignores the rest of the line;
        // a blank line is an error.
        std::string readToken(const char* iWhat)
        {
            const std::string line = nextLine(iWhat);
            const size_t start = line.find_first_not_of(" \t\r\v\f");
            if (start == std::string::npos)
                fail(iWhat);
            const size_t stop = line.find_first_of(" \t\r\v\f", start);
            return line.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
        }

        float readFloat(const char* iWhat)
        {
            const std::string line = nextLine(iWhat);
            char* end = nullptr;
            const float value = std::strtof(line.c_str(), &end);
            // An unmoved end pointer means no number was found. strtof also reads the hexadecimal
            // form that toText writes.
            if (end == line.c_str())
                fail(iWhat);
            return value;
        }

    private:
        [[noreturn]] void fail(const char* iWhat)
        {
            THROW(xQZFormatException(std::string("Network text has an invalid ") + iWhat + " on line " +
                                     std::to_string(fLine)));
        }

        const char* fPos;
        const char* fEnd;
        size_t fLine = 0;
    };

    // Needs equal row counts, which it does not check. The result is allocated before the inputs
    // are read, so oC must be a different matrix from both iA and iB. With one-row inputs this is
    // the outer product that gives a weight gradient.
    void transposeMultiply(const cNNMatrix& iA, const cNNMatrix& iB, cNNMatrix& oC)
    {
        // oC = transpose(iA) x iB
        oC = cNNMatrix(iA.cols, iB.cols);
        for (size_t i = 0; i < iA.cols; ++i)
            for (size_t j = 0; j < iB.cols; ++j)
            {
                float sum = 0.0f;
                for (size_t r = 0; r < iA.rows; ++r)
                    sum += iA.at(r, i) * iB.at(r, j);
                oC.at(i, j) = sum;
            }
    }

    // Needs equal column counts, unchecked, and an oC distinct from both inputs. It carries a row
    // of errors back through a weight matrix without building the transposed matrix.
    void multiplyTransposed(const cNNMatrix& iA, const cNNMatrix& iB, cNNMatrix& oC)
    {
        // oC = iA x transpose(iB)
        oC = cNNMatrix(iA.rows, iB.rows);
        for (size_t i = 0; i < iA.rows; ++i)
            for (size_t j = 0; j < iB.rows; ++j)
            {
                float sum = 0.0f;
                for (size_t k = 0; k < iA.cols; ++k)
                    sum += iA.at(i, k) * iB.at(j, k);
                oC.at(i, j) = sum;
            }
    }
}

void cNNMatrix::multiply(const cNNMatrix& iA, const cNNMatrix& iB, cNNMatrix& oC)
{
    if (iA.cols != iB.rows)
        throw std::invalid_argument("cNNMatrix::multiply: inner sizes differ");
    // Building the product in a local matrix lets oC be the same object as iA or iB.
    cNNMatrix result(iA.rows, iB.cols);
    for (size_t i = 0; i < iA.rows; ++i)
        for (size_t j = 0; j < iB.cols; ++j)
        {
            float sum = 0.0f;
            for (size_t k = 0; k < iA.cols; ++k)
                sum += iA.at(i, k) * iB.at(k, j);
            result.at(i, j) = sum;
        }
    oC = std::move(result);
}

// The parts cover the rows in order without gaps. Ten rows in three parts give q = 3 and m = 1,
// hence (0,4), (4,3) and (7,3). With more parts than rows the last ones have count 0; zero parts
// give an empty list.
std::vector<std::pair<size_t, size_t>> cNNMatrix::splitRows(size_t iRowCount, size_t iParts)
{
    std::vector<std::pair<size_t, size_t>> parts;
    if (iParts == 0)
        return parts;
    const size_t q = iRowCount / iParts;
    const size_t m = iRowCount % iParts;
    size_t first = 0;
    for (size_t p = 0; p < iParts; ++p)
    {
        const size_t count = q + (p < m ? 1 : 0);
        parts.emplace_back(first, count);
        first += count;
    }
    return parts;
}

eNNActivation nnActivationFromName(const std::string& iName)
{
    if (iName == "sigmoid")
        return eNNActivation_Sigmoid;
    if (iName == "relu")
        return eNNActivation_Relu;
    if (iName == "tanH")
        return eNNActivation_TanH;
    if (iName == "softmax")
        return eNNActivation_Softmax;
    return eNNActivation_Identity;
}

// Works in place on the weighted sums. All cases but softmax treat elements independently; softmax
// normalises each row separately, so a matrix with several samples is handled correctly.
void nnApplyActivation(eNNActivation iActivation, cNNMatrix& ioMatrix)
{
    switch (iActivation)
    {
    case eNNActivation_Sigmoid:
        for (float& v : ioMatrix.data)
            v = 1.0f / (std::exp(-v) + 1.0f);
        break;
    case eNNActivation_Relu:
        for (float& v : ioMatrix.data)
            if (0.0f > v)
                v = 0.0f;
        break;
    case eNNActivation_TanH:
        for (float& v : ioMatrix.data)
            v = std::tanh(v);
        break;
    case eNNActivation_Softmax:
        // The row maximum is deliberately not subtracted: results must match the trained models.
        for (size_t i = 0; i < ioMatrix.rows; ++i)
        {
            float sum = 0.0f;
            for (size_t j = 0; j < ioMatrix.cols; ++j)
            {
                ioMatrix.at(i, j) = std::exp(ioMatrix.at(i, j));
                sum += ioMatrix.at(i, j);
            }
            for (size_t j = 0; j < ioMatrix.cols; ++j)
                ioMatrix.at(i, j) /= sum;
        }
        break;
    case eNNActivation_Identity:
        break;
    }
}

// Takes the activated output, not the sum that went into it, because sigmoid and tanh slopes can
// be computed from the output alone. A sigmoid output of 0.5 gives 0.5 * 0.5 = 0.25.
float nnActivationDerivative(eNNActivation iActivation, float iOutput)
{
    switch (iActivation)
    {
    case eNNActivation_Sigmoid:
        return (1.0f - iOutput) * iOutput;
    case eNNActivation_Relu:
        return iOutput > 0.0f ? 1.0f : 0.0f;
    case eNNActivation_TanH:
        return 1.0f - iOutput * iOutput;
    default:
        return 1.0f;
    }
}

// A network with an odd number of weights leaves a spare behind, which would become the first
// weight of the next one. Repeatable weights need this reset as well as the same teqRand()
// sequence.
void cNeuralNetwork::resetNormalSpare()
{
    sHaveSpare = false;
    sSpare = 0.0f;
}

std::unique_ptr<cNeuralNetwork> cNeuralNetwork::create(size_t iInputSize, size_t iHiddenCount,
                                                       const std::vector<size_t>& iHiddenSizes,
                                                       const std::vector<std::string>& iHiddenActivations,
                                                       size_t iOutputSize, const std::string& iOutputActivation)
{
    // Longer lists are accepted, and their surplus entries are ignored.
    if (iHiddenSizes.size() < iHiddenCount || iHiddenActivations.size() < iHiddenCount)
        throw std::invalid_argument("cNeuralNetwork::create: fewer hidden sizes or activations than hidden layers");
    auto net = std::make_unique<cNeuralNetwork>();
    auto addLayer = [&](int32_t iType, size_t iSize, const std::string& iActivation) {
        auto layer = std::make_unique<cNNLayer>();
        layer->type = iType;
        layer->size = iSize;
        layer->activationName = iActivation;
        // The input layer passes its data through unchanged, so its activation is fixed here.
        layer->activation = iType == 0 ? eNNActivation_Identity : nnActivationFromName(iActivation);
        layer->output = cNNMatrix(1, iSize);
        net->layers.push_back(std::move(layer));
    };
    addLayer(0, iInputSize, std::string());
    for (size_t h = 0; h < iHiddenCount; ++h)
        addLayer(1, iHiddenSizes[h], iHiddenActivations[h]);
    addLayer(2, iOutputSize, iOutputActivation);
    net->layerCount = net->layers.size();
    net->weightCount = net->layerCount - 1;
    for (size_t k = 0; k < net->weightCount; ++k)
    {
        auto w = std::make_unique<cNNWeights>();
        // These pointers do not own the layers. They stay valid while the network keeps its
        // layers, since each layer is a separate heap object that does not move when the vector
        // grows.
        w->lower = net->layers[k].get();
        w->upper = net->layers[k + 1].get();
        w->weights = cNNMatrix(w->lower->size, w->upper->size);
        w->biases = cNNMatrix(1, w->upper->size);
        // Dividing by the root of the fan-in keeps the spread of a unit's sum independent of the
        // number of inputs. With 100 inputs the weights get a standard deviation of 0.1.
        const float scale = std::sqrt(static_cast<float>(w->lower->size));
        for (float& v : w->weights.data)
            v = standardNormal() / scale;
        net->weights.push_back(std::move(w));
    }
    return net;
}

std::unique_ptr<cNeuralNetwork> cNeuralNetwork::fromText(const std::string& iText)
{
    return fromText(iText.c_str());
}

// Reads, one value per line, the layer count, all layer sizes, the activation names from the
// second layer on, all weight matrices row by row, and then all biases. toText writes the same
// order, so the two must change together. Lines after the last bias are not looked at.
std::unique_ptr<cNeuralNetwork> cNeuralNetwork::fromText(const char* iText)
{
    if (!iText)
        throw std::invalid_argument("cNeuralNetwork::fromText: no text");
    cLineReader reader(iText);
    const uint64_t layerCount = reader.readCount("layer count");
    if (layerCount < 2 || layerCount > kMaxLayerCount)
        THROW(xQZFormatException("Network text has an invalid layer count: " + std::to_string(layerCount)));
    std::vector<size_t> sizes;
    for (uint64_t l = 0; l < layerCount; ++l)
    {
        const uint64_t size = reader.readCount("layer size");
        if (size == 0 || size > kMaxNetworkWeights)
            THROW(xQZFormatException("Network text has an invalid size of layer " + std::to_string(l) + ": " +
                                     std::to_string(size)));
        sizes.push_back(static_cast<size_t>(size));
    }
    uint64_t total = 0;
    for (size_t k = 0; k + 1 < sizes.size(); ++k)
    {
        // Counts weights plus biases: sizes 4, 8, 2 give 4*8+8 = 40 and 8*2+2 = 18, together 58.
        // Each size is at most a million and the total is checked at each step, so the 64-bit sum
        // cannot overflow before it is rejected.
        total += static_cast<uint64_t>(sizes[k]) * sizes[k + 1] + sizes[k + 1];
        if (total > kMaxNetworkWeights)
            THROW(xQZFormatException("Network text describes too many weights"));
    }
    std::vector<std::string> names;
    for (uint64_t l = 1; l < layerCount; ++l)
        names.push_back(reader.readToken("activation name"));

    // The first and last sizes belong to the input and output layers. The names have no entry for
    // the input layer, so just their last one is split off.
    const size_t hidden = static_cast<size_t>(layerCount - 2);
    std::vector<size_t> hiddenSizes(sizes.begin() + 1, sizes.end() - 1);
    std::vector<std::string> hiddenNames(names.begin(), names.end() - 1);
    // create fills in random weights that the loops below replace. Loading a network therefore
    // advances the teqRand() sequence and can change the stored normal spare.
    auto net = create(sizes.front(), hidden, hiddenSizes, hiddenNames, sizes.back(), names.back());
    for (auto& w : net->weights)
        for (float& v : w->weights.data)
            v = reader.readFloat("weight");
    for (auto& w : net->weights)
        for (float& v : w->biases.data)
            v = reader.readFloat("bias");
    return net;
}

std::string cNeuralNetwork::toText() const
{
    std::string text;
    char buffer[64];
    auto line = [&](const char* iFormat, auto iValue) {
        std::snprintf(buffer, sizeof buffer, iFormat, iValue);
        text += buffer;
        text += '\n';
    };
    line("%zu", layerCount);
    for (const auto& layer : layers)
        line("%zu", layer->size);
    // Starts at 1 because the input layer has no activation line in the format.
    for (size_t l = 1; l < layers.size(); ++l)
    {
        // An empty name cannot be read back as a token; it means identity like any unknown name.
        text += layers[l]->activationName.empty() ? std::string("linear") : layers[l]->activationName;
        text += '\n';
    }
    for (const auto& w : weights)
        for (float v : w->weights.data)
            line("%a", static_cast<double>(v));
    for (const auto& w : weights)
        for (float v : w->biases.data)
            line("%a", static_cast<double>(v));
    return text;
}

// Accepts any number of rows, one sample per row, and resizes each layer's output to that row
// count. The outputs remain until the next forward pass, and train depends on this for its
// backward pass.
void cNeuralNetwork::forward(const cNNMatrix& iInput)
{
    if (layers.empty() || iInput.cols != layers[0]->size)
        throw std::invalid_argument("cNeuralNetwork::forward: input columns differ from the input layer's size");
    layers[0]->output = iInput;
    for (size_t k = 0; k < weightCount; ++k)
    {
        cNNWeights& w = *weights[k];
        cNNMatrix z;
        cNNMatrix::multiply(w.lower->output, w.weights, z);
        // The single row of biases is added to each sample's row, before the activation.
        for (size_t i = 0; i < z.rows; ++i)
            for (size_t j = 0; j < z.cols; ++j)
                z.at(i, j) += w.biases.data[j];
        w.upper->output = std::move(z);
        nnApplyActivation(w.upper->activation, w.upper->output);
    }
}

// Gathers separately stored rows into one matrix. Each pointer must give at least iColCount
// readable floats.
void cNeuralNetwork::forwardRows(size_t iRowCount, size_t iColCount, const float* const* iRows)
{
    cNNMatrix input(iRowCount, iColCount);
    for (size_t i = 0; i < iRowCount; ++i)
        std::memcpy(&input.data[i * iColCount], iRows[i], iColCount * sizeof(float));
    forward(input);
}

// Biases are left out, in line with train, which applies iLambda to weights alone.
float cNeuralNetwork::sumOfSquaredWeights() const
{
    float s = 0.0f;
    for (const auto& w : weights)
        for (float v : w->weights.data)
            s += v * v;
    return s;
}

float cNeuralNetwork::crossEntropyLoss(const cNNMatrix& iPredicted, const std::vector<const float*>& iTargets,
                                       float iLambda) const
{
    const size_t n = iTargets.size();
    if (iPredicted.rows < n)
        throw std::invalid_argument("cNeuralNetwork::crossEntropyLoss: fewer predicted rows than targets");
    float c = 0.0f;
    for (size_t i = 0; i < n; ++i)
    {
        float rowSum = 0.0f;
        // The floor of FLT_MIN keeps the logarithm finite. Without it a predicted 0 with target 0
        // would give 0 times minus infinity, a NaN that spoils the whole loss.
        for (size_t j = 0; j < iPredicted.cols; ++j)
            rowSum += iTargets[i][j] * std::log(std::max(iPredicted.at(i, j), FLT_MIN));
        c += rowSum;
    }
    const float s = iLambda != 0.0f ? sumOfSquaredWeights() : 0.0f;
    // The mean negative log-likelihood plus half of iLambda times the squared weights. One row
    // with target 1 at a prediction of 0.5 and iLambda 0 gives about 0.693.
    return static_cast<float>(static_cast<double>(iLambda) * 0.5 * s - (1.0 / static_cast<double>(n)) * c);
}

void cNeuralNetwork::train(std::vector<const float*>& ioInputs, std::vector<const float*>& ioTargets, int iLossKind,
                           size_t iBatchSize, float iRate, float iDecay, float iLambda, float iMomentum,
                           size_t iSteps, bool iShuffle, size_t iPrintInterval)
{
    const size_t n = ioInputs.size();
    if (ioTargets.size() != n)
        throw std::invalid_argument("cNeuralNetwork::train: input and target row counts differ");
    if (iSteps == 0 || n == 0)
        return;
    if (iBatchSize == 0)
        throw std::invalid_argument("cNeuralNetwork::train: batch size 0");
    const size_t inSize = layers.front()->size;
    const size_t outSize = layers.back()->size;

    // gW and gB collect the gradients of the current batch; vW and vB hold the previous update for
    // momentum. They are local, so each call to train starts without momentum.
    std::vector<cNNMatrix> gW, gB, vW, vB;
    for (const auto& w : weights)
    {
        gW.emplace_back(w->weights.rows, w->weights.cols);
        vW.emplace_back(w->weights.rows, w->weights.cols);
        gB.emplace_back(1, w->biases.cols);
        vB.emplace_back(1, w->biases.cols);
    }
    // Rounds up, so no part exceeds the batch size. Ten rows with batch size 4 make three parts,
    // which splitRows sizes 4, 3 and 3 rather than 4, 4 and 2.
    const size_t parts = n / iBatchSize + (n % iBatchSize ? 1 : 0);
    std::vector<cNNMatrix> deltas(layerCount);

    // Counts weight updates, not passes over the data. With three parts per pass and iSteps 7,
    // training stops after the first part of the third pass.
    size_t k = 1;
    while (k <= iSteps)
    {
        if (iShuffle)
            for (size_t l = 0; l + 1 < n; ++l)
            {
                // Picks a partner from position l onwards. With 10 rows left the divisor is 32767
                // / 10 + 1 = 3277, so a draw of 32767 gives offset 9, the last row; without the +
                // 1 it would give 10, past the end.
                const size_t j = l + static_cast<size_t>(teqRand()) / (32767 / (n - l) + 1);
                // Inputs and targets swap with the same index, otherwise samples would lose their
                // matching targets.
                std::swap(ioInputs[l], ioInputs[j]);
                std::swap(ioTargets[l], ioTargets[j]);
            }
        for (const auto& part : cNNMatrix::splitRows(n, parts))
        {
            if (k > iSteps)
                break;
            for (size_t r = part.first; r < part.first + part.second; ++r)
            {
                // Samples go through one at a time, so each stored layer output is a single row
                // that lines up with its delta.
                forwardRows(1, inSize, &ioInputs[r]);
                cNNMatrix& top = deltas[layerCount - 1];
                top = cNNMatrix(1, outSize);
                // Output minus target is already the error before the activation for softmax or
                // sigmoid with cross-entropy, and for identity with half the squared error. No
                // derivative is multiplied in for the top layer.
                for (size_t j = 0; j < outSize; ++j)
                    top.data[j] = layers.back()->output.data[j] - ioTargets[r][j];
                // weights[v] joins layers v and v + 1, so the error of layer v comes from the one
                // above and the order must be downwards. The input layer needs no error: v stops
                // at 1, and a network without hidden layers skips the loop. No weight may change
                // before this is done.
                for (size_t v = layerCount - 2; v >= 1; --v)
                {
                    multiplyTransposed(deltas[v + 1], weights[v]->weights, deltas[v]);
                    const cNNLayer& layer = *layers[v];
                    for (size_t j = 0; j < deltas[v].data.size(); ++j)
                        deltas[v].data[j] *= nnActivationDerivative(layer.activation, layer.output.data[j]);
                }
                // The gradient of a weight is the lower unit's output times the upper unit's
                // error; for a bias it is the error itself. Both add up over the rows of the part.
                for (size_t w = 0; w < weightCount; ++w)
                {
                    cNNMatrix g;
                    transposeMultiply(layers[w]->output, deltas[w + 1], g);
                    for (size_t e = 0; e < g.data.size(); ++e)
                        gW[w].data[e] += g.data[e];
                    for (size_t e = 0; e < gB[w].data.size(); ++e)
                        gB[w].data[e] += deltas[w + 1].data[e];
                }
            }
            // The rate falls as updates accumulate: with iDecay 100, update 100 uses half of
            // iRate. An iDecay of 0 keeps it constant and avoids the division.
            const float rate = iDecay != 0.0f ? iRate / (static_cast<float>(k) / iDecay + 1.0f) : iRate;
            const float scale = rate / static_cast<float>(n);
            for (size_t w = 0; w < weightCount; ++w)
            {
                cNNWeights& set = *weights[w];
                for (size_t e = 0; e < gW[w].data.size(); ++e)
                {
                    float g = gW[w].data[e] * scale;
                    g += iLambda * set.weights.data[e];
                    // vW still holds the previous update here, so it must be read before it is
                    // overwritten below. With iLambda 0, momentum 0.9, a previous update of 0.01
                    // and a gradient term of 0.002, the new update is 0.011.
                    g += iMomentum * vW[w].data[e];
                    set.weights.data[e] -= g;
                    vW[w].data[e] = g;
                    // Clearing the sum here lets the next part start from zero.
                    gW[w].data[e] = 0.0f;
                }
                for (size_t e = 0; e < gB[w].data.size(); ++e)
                {
                    float g = gB[w].data[e] * scale;
                    g += iMomentum * vB[w].data[e];
                    set.biases.data[e] -= g;
                    vB[w].data[e] = g;
                    gB[w].data[e] = 0.0f;
                }
            }
            if (iPrintInterval != 0 && (k % iPrintInterval == 0 || k == 1))
            {
                // Evaluates all rows with the updated weights. This replaces the stored layer
                // outputs, which is harmless at this point because the next sample runs its own
                // forward pass first.
                forwardRows(n, inSize, ioInputs.data());
                float loss;
                if (iLossKind == 0)
                    loss = crossEntropyLoss(output(), ioTargets, iLambda);
                else
                {
                    float sq = 0.0f;
                    for (size_t i = 0; i < n; ++i)
                        for (size_t j = 0; j < outSize; ++j)
                        {
                            const float d = ioTargets[i][j] - output().at(i, j);
                            sq += d * d;
                        }
                    loss = static_cast<float>(static_cast<double>(iLambda) * 0.5 * sumOfSquaredWeights() +
                                              0.5 / static_cast<double>(n) * sq);
                }
                std::printf("EPOCH %d: loss is %f\n", static_cast<int>(k), static_cast<double>(loss));
            }
            ++k;
        }
    }
}

// The blob starts with the input size and layer count, followed by an output count and activation
// code per layer, then each layer's weights and biases. Three inputs and one layer of two outputs
// take 16 + 24 + 8 = 48 bytes.
bool cTsneNetwork::load(const void* iBlob, size_t iSize)
{
    if (!iBlob || iSize <= 7)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(iBlob);
    // Assembles little-endian integers byte by byte, so neither alignment nor the host's byte
    // order matters. The float data below is copied as it is and does rely on the host's order.
    auto readInt = [&](uint64_t iOffset) {
        const uint32_t v = uint32_t(bytes[iOffset]) | uint32_t(bytes[iOffset + 1]) << 8 |
                           uint32_t(bytes[iOffset + 2]) << 16 | uint32_t(bytes[iOffset + 3]) << 24;
        return static_cast<int32_t>(v);
    };
    const int32_t inputSize = readInt(0);
    const int32_t layerCount = readInt(4);
    if (inputSize <= 0 || layerCount < 0)
        return false;
    const uint64_t headerSize = 8 + 8 * static_cast<uint64_t>(layerCount);
    if (headerSize > iSize)
        return false;
    uint64_t pos = headerSize;
    int32_t inputs = inputSize;
    for (int32_t k = 0; k < layerCount; ++k)
    {
        const int32_t outputs = readInt(8 + 8 * static_cast<uint64_t>(k));
        const int32_t activation = readInt(12 + 8 * static_cast<uint64_t>(k));
        if (outputs <= 0)
            return false;
        // Both counts are below 2^31, so even the largest product times 4 stays under 2^64 and
        // cannot wrap around to a small number.
        const uint64_t weightBytes = static_cast<uint64_t>(outputs) * static_cast<uint64_t>(inputs) * 4;
        const uint64_t biasBytes = static_cast<uint64_t>(outputs) * 4;
        // Check before allocating: the counts come from the file.
        if (weightBytes > iSize - pos)
            return false;
        cTsneLayer layer;
        layer.activation = activation;
        layer.inputs = inputs;
        layer.outputs = outputs;
        layer.weights.resize(static_cast<size_t>(outputs) * inputs);
        // These need no check of their own before allocation: with at least one input, outputs * 4
        // is no more than the weight bytes already found to be present.
        layer.biases.assign(outputs, 0.0f);
        layer.values.assign(outputs, 0.0f);
        std::memcpy(layer.weights.data(), bytes + pos, weightBytes);
        pos += weightBytes;
        layers.push_back(std::move(layer));
        if (biasBytes > iSize - pos)
            return false;
        std::memcpy(layers.back().biases.data(), bytes + pos, biasBytes);
        pos += biasBytes;
        // A layer's inputs are not stored in the blob; they follow from the outputs of the layer
        // before.
        inputs = outputs;
    }
    // The first layer's weights in the blob bound the input size; a blob without layers bounds
    // nothing (its header alone can claim 2^31 inputs) and projects nothing, so it gets no input.
    if (!layers.empty())
        input.resize(static_cast<size_t>(inputSize), 0.0f);
    return pos == iSize;
}

// Feeds the features and one value derived from iDrumFactor through the layers and returns a copy
// of the last layer's values. Features beyond the needed number are ignored.
std::vector<float> cTsneNetwork::project(const std::vector<float>& iFeatures, float iDrumFactor)
{
    if (layers.empty() || input.empty())
        throw std::invalid_argument("cTsneNetwork::project: the network is not loaded");
    // The last input slot is reserved for the drum factor.
    const size_t n = input.size() - 1;
    if (iFeatures.size() < n)
        throw std::invalid_argument("cTsneNetwork::project: " + std::to_string(iFeatures.size()) +
                                    " features given, " + std::to_string(n) + " needed");
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i)
    {
        // After the square root the squares of the inputs add up to s, so dividing by the root of
        // s gives the vector length 1. Features 1 and 3 give s = 4 and inputs 0.5 and about 0.866.
        input[i] = std::sqrt(iFeatures[i]);
        s += iFeatures[i];
    }
    const float norm = 1.0f / std::sqrt(s);
    for (size_t i = 0; i < n; ++i)
        input[i] = input[i] * norm;
    const double d = iDrumFactor;
    // An S-shaped curve, symmetric about 0.5: a factor of 0.5 gives 0, a factor of 1 gives 0.1 *
    // (5 - 0.833), about 0.417, and 0 gives the negative of that. It grows without bound towards
    // -0.2 and 1.2.
    input[n] = static_cast<float>(0.1 * (1.0 / (1.2 - d) - 1.0 / (d + 0.2)));
    const std::vector<float>* x = &input;
    for (cTsneLayer& layer : layers)
    {
        // load chains the sizes so that they match, but the layers are public and may have been
        // changed since.
        if (x->size() < static_cast<size_t>(layer.inputs))
            throw std::invalid_argument("cTsneNetwork::project: layer inputs exceed the previous layer's outputs");
        for (int32_t j = 0; j < layer.outputs; ++j)
        {
            float sum = 0.0f;
            for (int32_t k = 0; k < layer.inputs; ++k)
                sum += layer.weights[static_cast<size_t>(j) * layer.inputs + k] * (*x)[k];
            float v = layer.biases[j] + sum;
            if (layer.activation == 1)
                v = v > 0.0f ? v : 0.0f;
            else if (layer.activation == 2)
                v = 1.0f / (std::exp(-v) + 1.0f);
            layer.values[j] = v;
        }
        // The next layer reads these values in place, without a copy.
        x = &layer.values;
    }
    return layers.back().values;
}
