#pragma once
// The spectral denoiser: per frame of N samples, a mask model gives a gain per bin of the
// magnitude spectrum, the masked spectrum goes back to the time domain, a frame model refines that
// frame, and the refined frames are overlap-added with hop H. Both models carry a state from frame
// to frame in their state tensors, cleared for every channel.

#include "TFLiteModel.h"

#include "tavrin/audiosample/AudioSample.h"
#include "tavrin/globals/Progress.h"

#include <vector>

namespace QVR
{
    class cDenoiseModel
    {
    public:
        // Mask model: input 0 state, input 1 magnitudes (N/2 + 1), output 0 mask (N/2 + 1), output 1
        // new state. Frame model: input 0 frame (N), input 1 state, output 0 new state, output 1 frame (N).
        cDenoiseModel(tModelBytes iMaskModelBytes, tModelBytes iFrameModelBytes);

        // N a power of two of at least 2, 0 < H <= N, and at least N frames; the models' tensors
        // must fit N: std::invalid_argument otherwise. Output samples from H * F on are 0, where
        // F = (frames + H - N) / H.
        cAudioSample denoise(const cAudioSample& iInput, int32_t iFrameSize, int32_t iHop, Model::iProgress& iProgress);

        cTFLiteModel fMaskModel;
        cTFLiteModel fFrameModel;
        std::vector<float> fFrameBuffer;
        std::vector<float> fOutputAccumulator;

    private:
        void checkSizes(int32_t iFrameSize);
    };
}
