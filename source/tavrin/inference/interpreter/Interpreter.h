#pragma once
// Our own small interpreter of flatbuffer models, for the builtin operators trained audio models are
// made of (builtinKernels() lists them), on float32, int32, int64, int16, bool and plain int8/uint8
// tensors and on int8, uint8 and int16 tensors quantised per tensor or per channel. An operator with
// quantised operands runs its integer form (integerKernels()) when it has one for those operands,
// computing in fixed point as the converter's runtime does (its int8 and uint8 convolutions and dense
// layers with constant weights, and MUL, requantise in float, and ADD, SUB, LEAKY_RELU and QUANTIZE
// between one 8-bit type round halves upwards, as the runtime's default CPU delegate does); otherwise its float kernel runs on
// dequantised copies of them and its results are quantised (rounding to nearest). The float
// convolutions, depthwise and dense layers, LOG, LOGISTIC and MEAN compute to the bit as that
// delegate computes them (support/DelegateMath.h, loops/), COMPLEX_ABS as the runtime's own kernel
// does, so that a later hybrid layer quantises the same values the runtime's does. The model is
// read once into a cModelGraph; the interpreter owns a copy of its tensors, works out every
// tensor's dimensions when tensors are allocated, and checks each operator's sizes there. Invoking
// checks that every operand still has the dimensions and storage its operator was checked against,
// so it reads and writes only within its tensors. The computed tensors share one block of memory
// planned by their lifetimes as the converter's runtime plans its arena (ArenaPlan.h): a tensor
// lives from the operator that writes it to the last that reads it (graph inputs and outputs for
// the whole run; the float copies of an operator's quantised operands while it runs); variables,
// strings and results resized while running have storage of their own.
//
// An operator whose prepare needs the values of inputs that are computed only while running (a
// slice's begin from a loop's counter, a shape from a SHAPE of a result whose size is known only
// then) is prepared again on those values before each run, as the converter's runtime resizes its
// dynamic tensors; when its results' shapes follow from those values, the operators after it are
// prepared once it ran, as after a control-flow operator (below).
//
// Each further subgraph of the model (the condition and body of a WHILE, the branches of an IF, the
// initialisation of a CALL_ONCE) has an interpreter of its own, which the control-flow operators
// give their operands by copy and allocate again whenever those operands' shapes change (a loop
// whose values grow). A control-flow operator whose results' shapes are known only once it ran (a
// loop whose body changes them, an IF whose branches differ) ends what allocating prepares: the
// operators after it are prepared in the middle of the invoke, for the shapes it gave, and again
// whenever a later run gives other shapes; so are those after an operator whose results' shapes
// follow from its input values (the distinct values UNIQUE found). A loop runs at most kMaxLoopRounds rounds,
// and every round after the first counts against kMaxInvokeWork, so no invoke runs without end.
//
// The variables and hash tables of a model (its resources) live in one store that all its
// subgraphs' interpreters share, and keep their values from one invoke to the next.

#include "tavrin/inference/model/ModelGraph.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Inference
{
    class cInterpreter;
    struct cOpContext;
    struct cKernel;

    // Operator code -> kernel, for the builtin operators above; name -> kernel for the custom
    // operators the converter's runtime registers with them (customKernels()).
    class cBuiltinOpResolver
    {
    public:
        cBuiltinOpResolver();
        const cKernel* findOp(int32_t iCode) const;
        const cKernel* findCustomOp(const std::string& iName) const;

    private:
        std::map<int32_t, const cKernel*> fKernels;
        std::map<std::string, const cKernel*> fCustomKernels;
    };

    class cInterpreterBuilder
    {
    public:
        cInterpreterBuilder(const cModelGraph& iModel, const cBuiltinOpResolver& iResolver,
                            iErrorReporter& iReporter = defaultErrorReporter());
        // Error (after a report) when an operator is custom or unknown to the resolver.
        eStatus build(std::unique_ptr<cInterpreter>& oInterpreter);

    private:
        const cModelGraph& fModel;
        const cBuiltinOpResolver& fResolver;
        iErrorReporter& fReporter;
    };

    struct cControlFlow;
    struct cResourceStore;
    // The bounds of one model grow with the bytes of its constant data (its weights and tables), so
    // that a small file cannot describe far more work or memory than its size suggests while a
    // converter-made model runs at the sizes it declares or is given:
    //   work per invoke   max(2^31, 4096 x constant bytes, 16 x constant bytes x input elements)
    //                     multiply-adds, at most 2^40, the last term only for 4 KiB of constants
    //                     or more;
    //   tensors together  max(256 MiB, 256 x constant bytes) bytes, at most 4 GiB
    // (the planned peak of the computed tensors, graph inputs and float copies, with the storage of
    // the variables and 64 bytes a string element, of all subgraphs together). A layer's
    // multiply-adds are its weights times the positions it takes them to, and those follow the
    // input: a convolution tower at 384 x 384 pixels does some 10^5 multiply-adds a weight, which
    // the third term gives it (the input elements being the graph inputs' as allocated), while a
    // file of no weights, whose shapes alone ask for the work (an input edited to 10^8 elements, a
    // loop of many rounds), keeps the floors: 2^31 multiply-adds (about a second of one core) and
    // 256 MiB. Allocating tensors refuses a model beyond them.
    constexpr int64_t kMaxInvokeWork = int64_t(1) << 31;
    // What running one operator (or one round of a loop's subgraph) costs whatever its sizes, in
    // the same units: the interpreter's own steps around the kernel.
    constexpr int64_t kOperatorWork = 256;
    // What one element of an operand costs at least, in the same units (an operator's own count
    // of multiply-adds or window steps counts where it is more): elementwise functions,
    // reductions, copies and integer operators run through float copies were measured here at 2
    // to 13 ns an element (a sum over 2^24 floats 11 ns, a product over 2^26 int8 values 13 ns, an
    // average pool of int8 values 6 ns a window step) against about 0.5 ns a multiply-add, so 16.
    constexpr int64_t kElementWork = 16;
    constexpr int64_t kWorkPerConstantByte = 4096;
    // The work a constant byte buys for each input element, and the constants from which it does.
    // A weight meets each position of a layer's input once, and the elementwise operators between
    // layers count 16 an element of their operands: an int8 image network of 16 channels takes 0.4
    // steps a constant byte and input element, depthwise layers of few channels on one input
    // channel up to about 3.
    constexpr int64_t kWorkPerConstantByteAndInputElement = 16;
    constexpr int64_t kMinConstantBytesForInputWork = 4096;
    constexpr int64_t kMaxInvokeWorkCeiling = int64_t(1) << 40;
    constexpr int64_t kMinTensorBytesBound = int64_t(256) << 20;
    constexpr int64_t kTensorBytesPerConstantByte = 256;
    constexpr int64_t kMaxTensorBytesCeiling = int64_t(4) << 30;
    struct cModelBounds
    {
        int64_t fWork = kMaxInvokeWork;
        int64_t fTensorBytes = kMinTensorBytesBound;
        static cModelBounds forConstantBytes(int64_t iBytes) { return forModel(iBytes, 0); }
        // With iInputElements, the elements of the graph inputs at the sizes allocated.
        static cModelBounds forModel(int64_t iConstantBytes, int64_t iInputElements)
        {
            const int64_t bytes = std::max<int64_t>(0, iConstantBytes);
            const int64_t inputs = std::max<int64_t>(0, iInputElements);
            int64_t work = std::min(kMaxInvokeWorkCeiling, std::max(kMaxInvokeWork, bytes * kWorkPerConstantByte));
            if (bytes >= kMinConstantBytesForInputWork && inputs > 0)
                work = inputs > kMaxInvokeWorkCeiling / (bytes * kWorkPerConstantByteAndInputElement)
                           ? kMaxInvokeWorkCeiling
                           : std::max(work, bytes * kWorkPerConstantByteAndInputElement * inputs);
            return {work, std::min(kMaxTensorBytesCeiling, std::max(kMinTensorBytesBound, bytes * kTensorBytesPerConstantByte))};
        }
    };

    struct cResourceAccess;

    class cInterpreter
    {
    public:
        // Sets the dimensions of the graph input at that position (not a tensor index); valid until
        // the next allocateTensors. The dimensions it has already leave the allocation as it is.
        eStatus resizeInputTensor(size_t iInputPosition, const std::vector<int32_t>& iDims);
        // Works out the dimensions of every computed tensor and gives each its storage; refuses,
        // before allocating anything, tensors and operators beyond the model's bounds (cModelBounds:
        // the bytes of its tensors in all, the multiply-adds of one invoke in all). The
        // first allocation and every one after a resize set the variable tensors to real zero.
        eStatus allocateTensors();
        // The bytes the tensors took when they were last allocated: the planned block of those that
        // share memory and the storage of the others (what the bound above counts).
        int64_t tensorBytes() const { return fTensorBytes; }
        // Of those, the planned block alone.
        int64_t arenaBytes() const { return fArenaBytes; }
        // The work of one invoke as allocating counted it (cModelBounds' steps), and the bound it
        // was held to.
        int64_t work() const { return fWork; }
        int64_t workBound() const { return bounds().fWork; }
        // Every computed tensor keeps its value once the invoke is over (each has bytes of its own
        // in the block, which then takes their sum), for tools that read the values inside a model;
        // from the next allocateTensors on.
        void setPreserveAllTensors(bool iPreserve) { fPreserveAll = iPreserve; }
        // Error (after a report) when an operand's dimensions or storage changed since allocating.
        eStatus invoke();

        const std::vector<int32_t>& inputs() const { return fInputs; }
        const std::vector<int32_t>& outputs() const { return fOutputs; }
        size_t tensorsSize() const { return fTensors.size(); }
        // Null for an index out of range.
        cTensor* tensor(int32_t iIndex);
        cTensor* input(size_t iPosition);
        cTensor* output(size_t iPosition);
        // The signature's output names with their tensor indices; empty when the model has no such signature.
        std::map<std::string, int32_t> signatureOutputs(const std::string& iKey) const;
        // The interpreter of subgraph iIndex of the same model (0: the main one), which the
        // control-flow operators run; null for an index the model lacks.
        cInterpreter* subgraph(int32_t iIndex);

    private:
        friend class cInterpreterBuilder;
        friend struct cControlFlow;
        friend struct cOpContext;
        friend struct cResourceAccess;
        // What the interpreters of one model's subgraphs share.
        struct cSubgraphSet
        {
            std::vector<cInterpreter*> fGraphs;                 // by subgraph index; 0 is the main one
            std::vector<std::unique_ptr<cInterpreter>> fOwned;  // those of the subgraphs after the main one
            int64_t fRunWork = 0;                               // the work of the invoke under way
            int64_t fConstantBytes = 0;                         // of all its subgraphs
            cModelBounds fBounds;                               // from those and the main graph's inputs
            std::vector<bool> fInitialised;                     // the subgraphs CALL_ONCE has run
            std::shared_ptr<cResourceStore> fResources;         // the variables and hash tables of the model
        };
        // The float operands of an operator with quantised ones: operand k (inputs, then outputs) is
        // tensor k here; quantised constants are dequantised once, when tensors are allocated.
        struct cFloatFrame
        {
            cOperatorDef fOp;
            std::vector<cTensor> fTensors;
        };
        struct cNode
        {
            const cOperatorDef* fDef;
            const cKernel* fKernel;
            // The dimensions of its inputs and outputs (in that order) that prepare checked.
            std::vector<std::vector<int32_t>> fCheckedDims;
            std::shared_ptr<cFloatFrame> fFrame;  // null when no operand is quantised or fInteger runs
            const cKernel* fInteger = nullptr;    // the integer form of the operator, if it has one
            bool fRunsInteger = false;            // fInteger takes this node's operands
            std::shared_ptr<void> fState;         // what its kernel keeps between invokes; cleared when allocating
            bool fPreparesWhenRunning = false;    // its prepare needs values computed while running
            // Its results were computed from constants alone when tensors were allocated and are
            // constants since (cKernel::fOnceOnConstants): invoking passes it by.
            bool fFolded = false;
        };
        // With iInputsOnly the results are not checked (an operator prepared again while running
        // gives them their shapes).
        eStatus checkOperands(const cNode& iNode, size_t iPosition, bool iInputsOnly = false);
        // Prepares an operator on the values its inputs hold now, sizes its results and runs it.
        eStatus runPreparingFirst(cNode& ioNode, size_t iPosition);
        // Adds the node's work to the invoke's total; false (after a report) beyond the model's bound.
        bool addWork(const cNode& iNode, const cOpContext& iContext, int64_t& ioTotal);
        // True when the node's kernel computes its results once from constant inputs (no other
        // operator writes them: the model file's reader refuses a tensor of two writers).
        bool foldable(const cNode& iNode) const;
        // Computes such a node's results into storage of their own, unless an earlier allocation
        // did, and makes them constants; adds their bytes to fFoldedBytes.
        void fold(cNode& ioNode);
        int64_t fFoldedBytes = 0;  // of the results of the folded nodes, which the tensors' bound counts
        // Runs an operator whose inputs are all constant or known while allocating, so that the shapes
        // it computes reach the operators that take them (a RESHAPE of a SHAPE's slice).
        void computeWhenKnown(cNode& ioNode);
        static constexpr int64_t kMaxKnownElements = 4096;
        // Refuses, naming the operator, string operands and the types a kernel does not take.
        eStatus checkOperandTypes(const cNode& iNode, size_t iPosition);
        eStatus makeFloatFrame(cNode& ioNode);
        void runInFloatFrame(cNode& ioNode);
        // Prepares again, for the shapes its node's results took while running, the operators after it.
        eStatus allocateForResults(const cNode& iNode);
        // iKeep: tensors whose values outlive the allocation (graph inputs; the values computed so
        // far when operators are prepared again while running).
        eStatus allocateNodes(const std::vector<int32_t>& iKeep);
        // Plans the block of the tensors that share memory and gives every tensor its storage;
        // false (after a report) when the planned peak passes the model's bound.
        bool placeTensors(const std::vector<bool>& iWaiting);
        void releasePlaces();
        cInterpreter(const cSubgraphDef& iGraph, iErrorReporter& iReporter);

        std::vector<cTensor> fTensors;
        std::vector<int32_t> fInputs;
        std::vector<int32_t> fOutputs;
        std::vector<cNode> fNodes;
        std::map<std::string, cSignature> fSignatures;
        iErrorReporter& fReporter;
        bool fAllocated = false;
        std::unique_ptr<cSubgraphSet> fOwnSet;  // the main subgraph's interpreter owns the set
        cSubgraphSet* fSet = nullptr;
        cModelBounds bounds() const { return fSet ? fSet->fBounds : cModelBounds(); }
        int64_t fWork = 0;                      // of one invoke, as allocating counted it
        int64_t fTensorBytes = 0;               // the bytes allocating gave storage (as the bound counts them)
        bool fBusy = false;                     // allocating or invoking: no operator may run it again
        bool fRunFailed = false;                // an operator failed while running (after a report)
        // The shapes control-flow results took while running, which allocating gives them again.
        std::map<int32_t, std::vector<int32_t>> fRunDims;
        size_t fPrepared = 0;          // the operators allocating prepared, from the first
        bool fShapesAtRun = false;     // set by the prepare of a control-flow operator (see above)
        bool fValuesAtRun = false;     // set by a prepare that needs values computed while running
        // By tensor: the first operator that writes it and the last that reads it (0 and kWholeRun
        // for the graph inputs, kWholeRun for the graph outputs), as allocating found them.
        static constexpr int32_t kWholeRun = std::numeric_limits<int32_t>::max();
        std::vector<int32_t> fFirstUse, fLastUse;
        struct cFreeBlock
        {
            void operator()(unsigned char* iBlock) const { std::free(iBlock); }
        };
        // The block the planned tensors share, zeroed as the system hands out fresh pages rather
        // than by a pass over it: a large one costs nothing until its tensors are written.
        std::unique_ptr<unsigned char, cFreeBlock> fArenaBlock;
        unsigned char* fArenaBase = nullptr;  // its first multiple of kArenaAlignment
        bool fArenaFresh = false;             // the last plan took a new block
        bool fPreserveAll = false;
        int64_t fArenaBytes = 0;
        bool preparedWhole() const { return fAllocated && fPrepared == fNodes.size(); }
    };

    // What a kernel sees of one operator.
    struct cOpContext
    {
        const cOperatorDef& fOp;
        std::vector<cTensor>& fTensors;
        iErrorReporter& fReporter;
        // What the kernel keeps for this operator between invokes (weights rearranged once), until
        // tensors are allocated again; null outside an invoke.
        std::shared_ptr<void>* fState = nullptr;
        // The interpreter running the operator (for the operators that run subgraphs).
        cInterpreter* fInterpreter = nullptr;

        size_t inputCount() const { return fOp.fInputs.size(); }
        // Null when the position is past the list or the input is omitted (-1).
        cTensor* input(size_t iPosition) const;
        cTensor* output(size_t iPosition) const;
        eStatus fail(const std::string& iText) const;
        // For a kernel whose inputs' values make it fail while running (an index outside the
        // values): reports and fails the invoke once the kernel returns.
        void failRun(const std::string& iText) const;
        // For a prepare that needs the values of inputs computed only while running (a slice's begin
        // from a loop's counter): the operator is prepared again on those values before each run,
        // and its results take the shapes that gives. With iShapesKnown the shapes this prepare gave
        // them do not depend on those values; otherwise the operators after it wait until it ran.
        eStatus prepareWhenRunning(bool iShapesKnown) const;
    };

    struct cKernel
    {
        const char* fName;
        // Checks the sizes and types and sets the output dimensions; called by allocateTensors.
        eStatus (*fPrepare)(cOpContext& iContext);
        // Runs the operator on tensors whose storage allocateTensors sized.
        void (*fEval)(cOpContext& iContext);
        // False for the kernels written for float32, int32 and quantised operands only: the
        // interpreter refuses any other operand type before their prepare runs.
        bool fChecksTypes = false;
        // True for the kernels that take quantised operands as stored (casts, shapes, operators that
        // only move values), which then run without float copies.
        bool fRawValues = false;
        // The multiply-adds (or element steps) of one run, on tensors prepare checked; null for an
        // operator whose work is its operands' element count.
        int64_t (*fWork)(const cOpContext& iContext) = nullptr;
        // True for the control-flow operators, which run subgraphs and may give results of other
        // shapes than prepare worked out; never run while allocating.
        bool fCallsSubgraphs = false;
        // True for the operators that draw from a random stream kept between invokes: never computed
        // while allocating, even from constant inputs, since each invoke draws new values.
        bool fDrawsRandom = false;
        // True for the kernels that read or write string tensors (in cTensor::fStrings); the
        // interpreter refuses string operands of any other.
        bool fTakesStrings = false;
        // True for the operators whose results' shapes follow from their inputs' values (UNIQUE,
        // WHERE): prepare gives the largest shapes when those values are not known yet, and the
        // operators after one are prepared again for the shapes its results took while running.
        bool fShapesWhileRunning = false;
        // True for the operators whose results, from constant inputs, are computed once when tensors
        // are allocated and kept as constants, as TensorFlow Lite keeps a DEQUANTIZE of constant
        // weights (float16 or quantised): the kernels after it take them as weights of the file.
        bool fOnceOnConstants = false;
    };

    // The most rounds one WHILE may run in one invoke: a loop whose condition never turns false
    // fails there (or sooner, at kMaxInvokeWork) with a message, instead of running without end.
    constexpr int64_t kMaxLoopRounds = int64_t(1) << 20;

    // The kernels of Kernels.cpp, by operator code.
    const std::map<int32_t, const cKernel*>& builtinKernels();
    // The integer forms of quantised operators, by operator code. Their prepare runs after the float
    // kernel's (which sets the shapes) on the quantised tensors themselves and only says, reporting
    // nothing, whether they take those operands as they are; otherwise the float kernel runs on
    // dequantised copies.
    const std::map<int32_t, const cKernel*>& integerKernels();
    // The custom operators run here, by name (CustomKernels.cpp): AudioSpectrogram, Mfcc,
    // NumericVerify and TFLite_Detection_PostProcess, their options read from the flexbuffer map in
    // the operator's custom options. Every other custom operator is refused by name.
    const std::map<std::string, const cKernel*>& customKernels();
    // WHILE, IF, CALL_ONCE and STABLEHLO_COMPOSITE (ControlFlowKernels.cpp).
    void addControlFlowKernels(std::map<int32_t, const cKernel*>& ioKernels);
    // VAR_HANDLE, READ_VARIABLE, ASSIGN_VARIABLE and the hash tables (ResourceKernels.cpp).
    void addResourceKernels(std::map<int32_t, const cKernel*>& ioKernels);
}
