#pragma once
// "cAudioPlayer": plays one sample of the sample manager, named by "<prefix>File", into "out".
// "Play" starts it, "Gain" scales it, "Loop" (read when the sample is selected) loops it. A sample
// that ends switches "Play" off; switching "Play" off fades the last batch out and rewinds.

#include "platform/audio/BlockBases.h"
#include "platform/audio/dsp/ResamplingSampleReader.h"
#include "platform/common/ModelHandles.h"

#include <memory>
#include <string>

namespace Block
{
    class cAudioPlayerBlock : public abcBlock, public Model::iObserver
    {
    public:
        explicit cAudioPlayerBlock(const cBlockConstructArgs& iArgs);
        ~cAudioPlayerBlock() override;

        void prepare(float iSampleRate) override { fReader.setOutputSampleRate(iSampleRate); }
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t iStamp) override { activateConnection(fOutput, iStamp); }

        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        const cResamplingSampleReader& getReader() const { return fReader; }

    private:
        void selectSample();

        Model::cFloatWrap fPlay;
        int fPlayId = -1;
        int fFileId = -1;
        Model::cFloatWrap fGain;
        Model::cFloatWrap fLoop;
        cConnection* fOutput = nullptr;
        int fTimeStampId = -1;
        int32_t fChannels = 2;
        cResamplingSampleReader fReader;
        std::string fFileName;
        bool fPlaying = false;
    };

    std::shared_ptr<iBlock>& createAudioPlayerBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
