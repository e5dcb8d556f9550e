#pragma once
// One benchmark layer as an XNNPACK operator on one thread (no thread pool), made from the same
// weights as the model file our interpreter runs: the yardstick of our kernels' speed.

#include "BenchLayers.h"

struct xnn_operator;

namespace QVRBench
{
    class cXnnpackLayer
    {
    public:
        // Throws std::runtime_error when XNNPACK refuses the layer.
        explicit cXnnpackLayer(const tBenchLayer& iLayer);
        ~cXnnpackLayer();
        cXnnpackLayer(const cXnnpackLayer&) = delete;
        cXnnpackLayer& operator=(const cXnnpackLayer&) = delete;

        // Input and output as the layer's type (float or int8), shaped as the model's tensors.
        void run(const void* iInput, void* oOutput);

    private:
        const tBenchLayer& fLayer;
        xnn_operator* fOperator = nullptr;
        const void* fInput = nullptr;
        void* fOutput = nullptr;
    };
}
