#pragma once
// "cShaperFXAutomation": passes its audio unchanged and turns the macro values "sfx_Algo",
// "sfx_Mode", "sfx_Attack", "sfx_Sustain", "sfx_KickTightness", "sfx_SnareBody", "sfx_BusPresence",
// "sfx_OutLevel", "sfx_Limiter" and "sfx_Bypass" into the settings of the boot script's multi-band
// transient shaping chain (three shaper effect blocks, a crossover, two gains and a limiter
// switch), from a fixed table of presets per mode. All names are complete Model names.

#include "platform/audio/BlockBases.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cShaperFXAutomationBlock : public abcFilter, public Model::iObserver
    {
    public:
        static constexpr int kMacros = 10;
        static constexpr int kTargets = 21;

        explicit cShaperFXAutomationBlock(const cBlockConstructArgs& iArgs);
        ~cShaperFXAutomationBlock() override;

        void prepare(float iSampleRate) override;
        void render(cAudioBatchBuffer&) override {}
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

    private:
        void write(int iTarget, float iValue);
        void writeNeutral();
        void applyTable();

        int fMacroIds[kMacros] = {};
        int fTargetIds[kTargets] = {};
        bool fTargetsResolved = false;
    };

    std::shared_ptr<iBlock>& createShaperFXAutomationBlock(std::shared_ptr<iBlock>& oBlock,
                                                           const cBlockConstructArgs& iArgs);
}
