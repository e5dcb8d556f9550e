#pragma once
// A short history of peak values of a block's audio for the GUI: each batch folds its samples into
// a running peak; every fFramesPerPoint frames the peak goes into the next element of the published
// array "<prefix>AudioVizHistory_<name>". The object itself is the tick "AudioVizNonSilenceTick_<name>"
// that moves every batch; "AudioVizSubWinOff_<name>" is the share of the current point collected.

#include "platform/audio/AudioBatch.h"
#include "platform/audio/BlockInterfaces.h"
#include "platform/common/ModelHandles.h"
#include "platform/common/ModelUtils.h"

#include <cstdint>
#include <string>

class cAudioVizHistory : public Model::cFloatWrap
{
public:
    enum eMode : int32_t
    {
        eMode_Magnitude = 0,  // largest magnitude, unsigned
        eMode_Smallest = 1,   // the sample of smallest magnitude, signed
        eMode_Largest = 2,    // the sample of largest magnitude, signed
    };

    void init(const Block::cBlockConstructArgs& iArgs, int32_t iPointCount, float iMilliseconds,
              const std::string& iName, int32_t iMode);
    // Owners set fFramesPerPoint when they prepare (framesPerPoint gives the value for a rate).
    void processBatch(const Block::cAudioBatchBuffer& iBatch);
    int32_t framesPerPoint(float iSampleRate) const;

    Model::tStore fModel;
    cParamArray fHistory;
    Model::cFloatParam fSubWindow;
    float fPeak = 0.0f;
    int32_t fFramesIntoPoint = 0;
    // 0 until the owner prepared: no point is pushed before that.
    int32_t fFramesPerPoint = 0;
    int32_t fTick = 0;
    int32_t fPointCount = 0;
    bool fActive = false;
    float fMilliseconds = 0.0f;
    bool fReady = false;
    float fPushValue = 0.0f;
    bool fFrozen = false;
    int32_t fMode = eMode_Magnitude;
};
