// The table of the custom operators run here (Interpreter.h).

#include "tavrin/inference/support/TypedKernelSupport.h"

namespace Inference
{
    const std::map<std::string, const cKernel*>& customKernels()
    {
        static const std::map<std::string, const cKernel*> sKernels = [] {
            std::map<std::string, const cKernel*> kernels;
            addAudioFeatureKernels(kernels);
            addNumericVerifyKernel(kernels);
            addDetectionPostProcessKernel(kernels);
            return kernels;
        }();
        return sKernels;
    }
}
