#pragma once
// "cReso1": one resonator per channel on its own tuning ("Tuning", 36 semitones each way) with a
// stereo detune of up to 6 semitones each way, mixed with the dry input by "Level". The output
// level of the resonators goes to "<prefix>GR" every eighth batch, smoothed.

#include "ResonatorRules.h"

#include "platform/audio/BlockBases.h"
#include "platform/common/ModelHandles.h"

#include <memory>

namespace Block
{
    class cReso1Block : public abcFilter
    {
    public:
        explicit cReso1Block(const cBlockConstructArgs& iArgs);

        void prepare(float iSampleRate) override;
        void render(cAudioBatchBuffer& ioBatch) override;

        const cResonator& getResonator(int iChannel) const { return fResonators[iChannel]; }

    private:
        Model::cFloatWrap fEnable;
        Model::cFloatWrap fDecay;
        Model::cFloatWrap fDampen;
        Model::cFloatWrap fSoften;
        Model::cFloatWrap fLevel;
        Model::cFloatWrap fTuning;
        Model::cFloatWrap fStereoDetune;
        int fMeterId = -1;
        float fLastDecay = -1.0f;
        float fLastDampen = -1.0f;
        float fLastSoften = -1.0f;
        float fLastLevel = -1.0f;
        bool fActive = false;
        bool fDampOn = false;
        bool fSoftenOn = false;
        bool fRetune = true;
        cMixInterpolation fMix;
        cResonatorTail fTail;
        cOnePoleFilter fDampFilter;
        cOnePoleFilter fSoftenFilter;
        cStateVariableFilter fMeterFilter;
        float fMeterLow = 0.0f;
        float fMeterBand = 0.0f;
        float fPeak = 0.0f;
        int32_t fMeterCounter = 0;
        cResonator fResonators[2];
        float fSoftenState[2] = {0.0f, 0.0f};
    };

    std::shared_ptr<iBlock>& createReso1Block(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
