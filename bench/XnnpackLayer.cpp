/*
 * Builds one XNNPACK operator from a benchmark layer and runs it on buffers the caller supplies.
 * Construction picks a dense or 3x3 convolution operator in int8 or float; a run binds the buffers
 * if they differ from the last ones, then executes. The status of each create, setup and run call
 * goes through one check, so a refusal surfaces as an exception naming the step. The layer is held
 * by reference and read again when buffers are bound, so it must outlive the last run.
 */
#include "XnnpackLayer.h"

#include <xnnpack.h>

#include <limits>
#include <stdexcept>
#include <string>

namespace QVRBench
{
    namespace
    {
        // iWhat completes the sentence "XNNPACK refused ...", so callers pass a phrase such as "to
        // start".
        void check(xnn_status iStatus, const char* iWhat)
        {
            if (iStatus != xnn_status_success)
                throw std::runtime_error(std::string("XNNPACK refused ") + iWhat + " (status " + std::to_string(int(iStatus)) + ")");
        }
    }

    cXnnpackLayer::cXnnpackLayer(const tBenchLayer& iLayer) : fLayer(iLayer)
    {
        // The static starts the library once per process and keeps the status: after a failed
        // start, later layers throw here too, without a new attempt.
        static const xnn_status sInitialised = xnn_initialize(nullptr);
        check(sInitialised, "to start");
        // Infinite bounds leave the float output unclamped; the int8 operators get the whole INT8
        // range to the same effect.
        constexpr float kNoLimit = std::numeric_limits<float>::infinity();
        const bool depthwise = iLayer.fKind == eLayerKind::eDepthwise;
        // Depthwise: one group per channel of one input and one output channel each, the filter
        // [1, 3, 3, channels] as the model file holds it.
        const uint32_t groups = depthwise ? uint32_t(iLayer.fDepth) : 1;
        // An ordinary convolution from depth 16 to 32 channels is one group of 16 in and 32 out; a
        // depthwise one of depth 16 is 16 groups of 1 in and 1 out, and fChannels is not read.
        const size_t groupIn = depthwise ? 1 : size_t(iLayer.fDepth), groupOut = depthwise ? 1 : size_t(iLayer.fChannels);
        const size_t outC = depthwise ? size_t(iLayer.fDepth) : size_t(iLayer.fChannels);
        // Without this flag XNNPACK would expect the output channel as the filter's first
        // dimension and read the depthwise weights in the wrong order.
        const uint32_t flags = depthwise ? XNN_FLAG_DEPTHWISE_CONVOLUTION : 0;
        const int8_t outZero = int8_t(iLayer.fOutputZero), inZero = int8_t(iLayer.fInputZero);
        if (iLayer.fKind == eLayerKind::eDense)
        {
            // The int8 dense operator takes one weight scale for the whole layer, so only the
            // first is used and the list must not be empty.
            if (iLayer.fInt8)
                check(xnn_create_fully_connected_nc_qs8(size_t(iLayer.fDepth), outC, size_t(iLayer.fDepth), outC, inZero,
                                                        iLayer.fInputScale, iLayer.fWeightScales[0], iLayer.fWeights.data(),
                                                        iLayer.fBias.data(), outZero, iLayer.fOutputScale, INT8_MIN, INT8_MAX,
                                                        0, &fOperator),
                      "the int8 dense layer");
            else
                check(xnn_create_fully_connected_nc_f32(size_t(iLayer.fDepth), outC, size_t(iLayer.fDepth), outC,
                                                        iLayer.fFloatWeights.data(), iLayer.fFloatBias.data(), -kNoLimit,
                                                        kNoLimit, 0, &fOperator),
                      "the float dense layer");
            return;
        }
        const size_t inC = size_t(iLayer.fDepth);
        // One pixel of padding on each side with a 3x3 kernel at stride 1 keeps the image size: 32
        // + 2 - 2 = 32. The int8 variant reads one weight scale per output channel, so
        // fWeightScales needs outC entries.
        if (iLayer.fInt8)
            check(xnn_create_convolution2d_nhwc_qc8(1, 1, 1, 1, 3, 3, 1, 1, 1, 1, groups, groupIn, groupOut, inC, outC, inZero,
                                                    iLayer.fInputScale, iLayer.fWeightScales.data(), iLayer.fWeights.data(),
                                                    iLayer.fBias.data(), outZero, iLayer.fOutputScale, INT8_MIN, INT8_MAX,
                                                    flags, &fOperator),
                  "the int8 convolution");
        else
            check(xnn_create_convolution2d_nhwc_f32(1, 1, 1, 1, 3, 3, 1, 1, 1, 1, groups, groupIn, groupOut, inC, outC,
                                                    iLayer.fFloatWeights.data(), iLayer.fFloatBias.data(), -kNoLimit,
                                                    kNoLimit, flags, &fOperator),
                  "the float convolution");
    }

    cXnnpackLayer::~cXnnpackLayer()
    {
        if (fOperator)
            xnn_delete_operator(fOperator);
    }

    void cXnnpackLayer::run(const void* iInput, void* oOutput)
    {
        // Set up once for the buffers (as a delegate does when the tensors stay where they are).
        if (iInput != fInput || oOutput != fOutput)
        {
            const size_t side = size_t(fLayer.fSide);
            if (fLayer.fKind == eLayerKind::eDense)
                check(fLayer.fInt8 ? xnn_setup_fully_connected_nc_qs8(fOperator, 1, static_cast<const int8_t*>(iInput),
                                                                      static_cast<int8_t*>(oOutput), nullptr)
                                   : xnn_setup_fully_connected_nc_f32(fOperator, 1, static_cast<const float*>(iInput),
                                                                      static_cast<float*>(oOutput), nullptr),
                      "the dense layer's buffers");
            else
                check(fLayer.fInt8 ? xnn_setup_convolution2d_nhwc_qc8(fOperator, 1, side, side, static_cast<const int8_t*>(iInput),
                                                                      static_cast<int8_t*>(oOutput), nullptr)
                                   : xnn_setup_convolution2d_nhwc_f32(fOperator, 1, side, side, static_cast<const float*>(iInput),
                                                                      static_cast<float*>(oOutput), nullptr),
                      "the convolution's buffers");
            // Remembered only after the setup has passed: if it throws, the next run with these
            // buffers tries the setup again instead of running an operator that is not bound to
            // them.
            fInput = iInput;
            fOutput = oOutput;
        }
        check(xnn_run_operator(fOperator, nullptr), "to run the layer");
    }
}
