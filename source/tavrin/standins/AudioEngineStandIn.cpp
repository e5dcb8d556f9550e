// The audio engine the program links until the real engine is built: no block graph, silence out,
// nothing pending.

#include "tavrin/interfaces/AudioEngineInterface.h"

#include <algorithm>

namespace
{
    class cAudioEngineStandIn : public iAudioEngine
    {
    public:
        void init(const Model::tStore&, const Model::tObserverHandle&, const Model::tObserverHandle&,
                  const std::shared_ptr<Block::cDriveManager>&) override
        {
        }
        int32_t flush() override { return 0; }
        void setHostTransport(float, int32_t, int32_t, bool, double, bool) override {}
        void setHostStopped() override {}
        void prepare(int32_t, int32_t, float, int32_t, bool) override {}
        void process(int32_t iNumFrames, float** ioChannels, int32_t iNumInputs, int32_t iNumOutputs, int32_t,
                     const PlugWrap::cMidiEvent*) override
        {
            // Inputs and outputs share ioChannels, so clearing an output also wipes input held in
            // that buffer. Channels from iNumOutputs on are left untouched, and a null array or
            // channel is skipped.
            for (int32_t k = 0; k < iNumOutputs; ++k)
                if (ioChannels != nullptr && ioChannels[k] != nullptr)
                    std::fill(ioChannels[k], ioChannels[k] + iNumFrames, 0.0f);
        }
        // Callers get an empty pointer here and from getRootBlock, so they have to test it before
        // use.
        std::shared_ptr<Block::iBlockFactory> getBlockFactory() override { return {}; }
        std::shared_ptr<Block::iBlock> getRootBlock() override { return {}; }
    };
}

std::unique_ptr<iAudioEngine> AudioEngine_createInstance()
{
    // Each call makes a separate engine that the caller owns.
    return std::make_unique<cAudioEngineStandIn>();
}
