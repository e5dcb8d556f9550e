#pragma once
// Small fully connected feed-forward networks evaluated on the CPU: a text-described network that
// can be trained (cNeuralNetwork) and a blob-loaded projection network (cTsneNetwork).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct cNNMatrix
{
    size_t rows = 0;
    size_t cols = 0;
    std::vector<float> data;  // row-major

    cNNMatrix() = default;
    cNNMatrix(size_t iRows, size_t iCols) : rows(iRows), cols(iCols), data(iRows * iCols, 0.0f) {}
    float& at(size_t iRow, size_t iCol) { return data[iRow * cols + iCol]; }
    float at(size_t iRow, size_t iCol) const { return data[iRow * cols + iCol]; }

    // C = A x B; C is resized to A.rows x B.cols. Each element is a float sum in ascending inner order.
    static void multiply(const cNNMatrix& iA, const cNNMatrix& iB, cNNMatrix& oC);
    // Part sizes (first index, row count) of iRowCount rows in iParts consecutive parts: the first
    // iRowCount % iParts parts get one row more.
    static std::vector<std::pair<size_t, size_t>> splitRows(size_t iRowCount, size_t iParts);
};

enum eNNActivation
{
    eNNActivation_Identity,
    eNNActivation_Sigmoid,
    eNNActivation_Relu,
    eNNActivation_TanH,
    eNNActivation_Softmax,
};

// Exact, case-sensitive names; anything else is the identity.
eNNActivation nnActivationFromName(const std::string& iName);
void nnApplyActivation(eNNActivation iActivation, cNNMatrix& ioMatrix);
float nnActivationDerivative(eNNActivation iActivation, float iOutput);

struct cNNLayer
{
    int32_t type = 0;  // 0 input, 1 hidden, 2 output
    size_t size = 0;
    eNNActivation activation = eNNActivation_Identity;
    std::string activationName;  // as read or created, written back unchanged
    cNNMatrix output;
};

struct cNNWeights
{
    cNNLayer* lower = nullptr;
    cNNLayer* upper = nullptr;
    cNNMatrix weights;  // lower size x upper size
    cNNMatrix biases;   // 1 x upper size
};

class cNeuralNetwork
{
public:
    size_t layerCount = 0;
    std::vector<std::unique_ptr<cNNLayer>> layers;
    size_t weightCount = 0;
    std::vector<std::unique_ptr<cNNWeights>> weights;

    // Random weights g / sqrt(fan-in), g standard normal by Box-Muller over teqRand(); zero biases.
    static std::unique_ptr<cNeuralNetwork> create(size_t iInputSize, size_t iHiddenCount,
                                                  const std::vector<size_t>& iHiddenSizes,
                                                  const std::vector<std::string>& iHiddenActivations,
                                                  size_t iOutputSize, const std::string& iOutputActivation);
    // Parses the network text; a text that is short, malformed or has absurd sizes throws
    // xQZFormatException naming what was wrong.
    static std::unique_ptr<cNeuralNetwork> fromText(const char* iText);
    static std::unique_ptr<cNeuralNetwork> fromText(const std::string& iText);
    // The same format, numbers in hexadecimal floating point, so a round trip is exact.
    std::string toText() const;

    void forward(const cNNMatrix& iInput);
    void forwardRows(size_t iRowCount, size_t iColCount, const float* const* iRows);
    const cNNMatrix& output() const { return layers.back()->output; }

    float crossEntropyLoss(const cNNMatrix& iPredicted, const std::vector<const float*>& iTargets, float iLambda) const;

    // Mini-batch gradient descent with momentum, learning-rate decay and L2 regularisation. The row
    // pointer lists are reordered in place when shuffling. Prints "EPOCH %d: loss is %f" every
    // iPrintInterval steps (and at step 1) when the interval is not 0.
    void train(std::vector<const float*>& ioInputs, std::vector<const float*>& ioTargets, int iLossKind, size_t iBatchSize,
               float iRate, float iDecay, float iLambda, float iMomentum, size_t iSteps, bool iShuffle,
               size_t iPrintInterval);

    // The Box-Muller spare value is shared by every network; tests that compare weights reset it.
    static void resetNormalSpare();

private:
    float sumOfSquaredWeights() const;
};

struct cTsneLayer
{
    int32_t activation = 0;  // 1 ReLU, 2 sigmoid, other identity
    int32_t inputs = 0;
    int32_t outputs = 0;
    std::vector<float> weights;  // outputs x inputs, output-major
    std::vector<float> biases;
    std::vector<float> values;
};

class cTsneNetwork
{
public:
    std::vector<cTsneLayer> layers;
    std::vector<float> input;

    // False for a malformed blob (counts not positive, data short or longer than described); never throws.
    // Every size it allocates is bounded by the blob's length: a blob without layers leaves the input empty.
    bool load(const void* iBlob, size_t iSize);
    // Needs a loaded network and at least inputSize - 1 features; throws std::invalid_argument otherwise.
    std::vector<float> project(const std::vector<float>& iFeatures, float iDrumFactor);
};
