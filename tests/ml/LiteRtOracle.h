#pragma once
// TensorFlow Lite itself as a second runtime of the same model files, for the operator tests: its
// WebAssembly build (the npm package @litertjs/core) run by Node on a batch of models at once, so
// the runtime loads once per batch. scripts/setup installs the package into a cache folder
// (TAVRIN_LITERT_DIR, else ~/.cache/tavrin/litert) and adds the tensor types its wrapper lacks.

#include <cstdint>
#include <string>
#include <vector>

namespace QVR::Test
{
    // One tensor as TensorFlow Lite's JavaScript wrapper names its type ("float32", "int8", ...).
    struct cLiteRtTensor
    {
        std::string fType;
        std::vector<int32_t> fDims;
        std::vector<uint8_t> fBytes;  // raw little-endian values
    };

    struct cLiteRtCase
    {
        std::vector<uint8_t> fModel;
        std::vector<cLiteRtTensor> fInputs;  // by graph input position
    };

    struct cLiteRtRun
    {
        bool fRan = false;
        std::string fError;  // TensorFlow Lite's message when it refused or failed
        std::vector<cLiteRtTensor> fOutputs;
    };

    // The package's two builds (litert/load-litert.mjs names them): the one without relaxed SIMD,
    // whose float kernels multiply and add apart and which the model runtime matches bit for bit,
    // and the relaxed-SIMD one, whose kernels fuse them as TensorFlow Lite natively does on x86-64
    // and ARM.
    enum class eLiteRtBuild
    {
        Separate,
        Fused
    };

    class cLiteRtOracle
    {
    public:
        // Empty when Node 18 or later and the package (with the added types) are present, and for
        // the fused build a Node that offers relaxed SIMD (Node 20 with a flag); else what is
        // missing, in words for a skipped test's message.
        static std::string absence(eLiteRtBuild iBuild = eLiteRtBuild::Separate);
        // Runs each case once; the files go into iFolder (a test's own temporary folder). A run of
        // Node that ends early leaves the cases it did not reach with fRan false and its reason.
        static std::vector<cLiteRtRun> run(const std::vector<cLiteRtCase>& iCases, const std::string& iFolder,
                                           eLiteRtBuild iBuild = eLiteRtBuild::Separate);
    };
}
