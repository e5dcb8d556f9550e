#pragma once
// The audio engine as the engine instance sees it. The instance creates exactly one while it boots,
// calls init once, prepare whenever the audio configuration changes and process for every host block.

#include <cstdint>
#include <memory>

#include "platform/common/Model.h"
#include "platform/common/MidiEvent.h"

namespace Block
{
    class iBlock;
    class iBlockFactory;
    class cDriveManager;
}

class iAudioEngine
{
public:
    virtual ~iAudioEngine() = default;
    // Runs the script "AudioBoot" and builds the block graph; throws on failure.
    virtual void init(const Model::tStore& iModel, const Model::tObserverHandle& iEngineHandle,
                      const Model::tObserverHandle& iBindingHandle,
                      const std::shared_ptr<Block::cDriveManager>& iDriveManager) = 0;
    // Pending work count for the instance's settling loop.
    virtual int32_t flush() = 0;
    virtual void setHostTransport(float iTempo, int32_t iTimeSigNumerator, int32_t iTimeSigDenominator,
                                  bool iPlaying, double iPositionQuarterNotes, bool iResync) = 0;
    virtual void setHostStopped() = 0;
    virtual void prepare(int32_t iNumInputs, int32_t iNumOutputs, float iSampleRate, int32_t iMaxBlockSize,
                         bool iOffline) = 0;
    // Renders in place in batches of 64 frames; slot k is input channel k and output channel k.
    virtual void process(int32_t iNumFrames, float** ioChannels, int32_t iNumInputs, int32_t iNumOutputs,
                         int32_t iNumMidiEvents, const PlugWrap::cMidiEvent* iMidiEvents) = 0;
    virtual std::shared_ptr<Block::iBlockFactory> getBlockFactory() = 0;
    virtual std::shared_ptr<Block::iBlock> getRootBlock() = 0;
    // Ends a running wait of an offline prepare for the loaders ("LoadingData") and lets no later
    // prepare wait: the instance is being destroyed or rebooted. Callable from any thread.
    virtual void cancelWaits() = 0;
};

// Made by the audio engine's library; owned by the caller.
std::unique_ptr<iAudioEngine> AudioEngine_createInstance();
