#pragma once
// "cGain": scales a stream by the product of Model controls, ramping changes. An empty config text
// follows "<prefix>Gain"; otherwise "#<channels>" or "#i" (channels from "NumInChannels"), an
// optional ":" and control names joined by "*" ("!" inverts a control, "$" makes it a polarity
// switch). A block with a config text asks the drive manager to run it while its output is muted,
// so that its sources keep running.

#include "platform/audio/BlockBases.h"
#include "platform/common/ModelHandles.h"

#include <memory>
#include <vector>

namespace Block
{
    class cGainBlock : public abcBlock, public Model::iObserver
    {
    public:
        explicit cGainBlock(const cBlockConstructArgs& iArgs);
        ~cGainBlock() override;

        void prepare(float iSampleRate) override;
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t iStamp) override;
        void activate(uint32_t iPort, uint32_t iStamp) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        int32_t getNumChannels() const { return fNumChannels; }
        int32_t getDriveId() const { return fDriveId; }
        float getGainProduct()
        {
            updateGainProduct();
            return fGainProduct;
        }

    private:
        struct cControl
        {
            bool fInvert = false;
            bool fPolaritySwitch = false;
            std::shared_ptr<Model::cFloatParam> fParam;
        };

        void bindControl(const std::string& iName);
        void updateGainProduct();
        bool enableDrive(bool iEnable);
        void pullInput(cAudioBatchBuffer& ioBatch);

        std::vector<cControl> fGains;
        float fGainProduct = 1.0f;
        bool fGainValid = false;
        float fRampGain = 0.0f;
        float fRampCoefficient = 0.0f;
        bool fSnapToTarget = true;
        int32_t fNumChannels = 2;
        int32_t fNumInChannelsId = -1;
        int32_t fTimeStampId = -1;
        int32_t fDriveId = -1;
        bool fDriveEnabled = false;
        int32_t fLastStamp = -1;
        bool fBusy = false;
        cAudioBatchBuffer fInputBatch;
        cConnection fInput;
        cConnection* fInputSlot = &fInput;
        cConnection* fOutput = nullptr;
    };

    std::shared_ptr<iBlock>& createGainBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
