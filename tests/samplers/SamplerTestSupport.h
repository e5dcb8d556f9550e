#pragma once
// A root graph for the sample playback blocks, sample sources to publish, and a services object
// whose sample manager holds in-memory samples.

#include "TavrinGlobalsTestBase.h"
#include "audio/AudioTestSupport.h"
#include "audio/FakeSampleManager.h"
#include "platform/audio/samplers/SampleSource.h"
#include "platform/audio/samplers/SamplerBlockTypes.h"

#include <memory>
#include <string>
#include <vector>

namespace SamplerTest
{
    class cSamplerServices : public QVR::Test::cTavrinGlobalsTestBase
    {
    public:
        std::shared_ptr<iAESampleManager> getSampleManager() override { return fManager; }
        std::shared_ptr<AudioTest::cFakeManager> fManager = std::make_shared<AudioTest::cFakeManager>();
    };

    struct cSamplerGraph : AudioTest::cRootGraph
    {
        std::shared_ptr<cSamplerServices> fServices = std::make_shared<cSamplerServices>();
        std::vector<std::shared_ptr<Block::cSampleSourceBuffer>> fPublished;

        cSamplerGraph()
        {
            Block::registerSamplerBlockTypes();
            fServicesForBlocks = fServices;
        }
        // Publishes the buffer in "<block>_SampleSourcePtr" and lets the block see it. Like the GUI
        // side, the graph keeps what it published alive.
        void publish(const std::string& iBlock, const std::shared_ptr<Block::cSampleSourceBuffer>& iBuffer)
        {
            fPublished.push_back(iBuffer);
            Block::publishSampleSource(fContext.fModel, id(iBlock + "_SampleSourcePtr"), iBuffer);
            fContext.deliver();
        }
        void writeList(const std::string& iBlock, const std::vector<uint64_t>& iEntries)
        {
            fContext.fModel->setString(id(iBlock + "_SampleSourcePtr"), iEntries.data(),
                                       static_cast<int>(iEntries.size() * sizeof(uint64_t)));
            fContext.deliver();
        }
    };

    // Channel 0 holds iScale * (frame + 1), channel 1 its negation.
    inline std::shared_ptr<Block::cSampleSourceBuffer> rampBuffer(int32_t iFrames, int iChannels = 2,
                                                                  float iScale = 1.0f / 1024.0f)
    {
        std::vector<std::vector<float>> channels(static_cast<size_t>(iChannels));
        for (int channel = 0; channel < iChannels; ++channel)
            for (int32_t frame = 0; frame < iFrames; ++frame)
                channels[static_cast<size_t>(channel)].push_back((channel == 0 ? 1.0f : -1.0f) * iScale *
                                                                 static_cast<float>(frame + 1));
        return Block::cSampleSourceBuffer::create(std::move(channels));
    }
}
