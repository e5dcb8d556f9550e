#include "RecorderBlockTypes.h"

#include "AudioRecorderBlock.h"

#include "platform/audio/BlockFactory.h"

namespace Block
{
    void registerRecorderBlockTypes() { registerSharedBlockType("cAudioRecorder", &createAudioRecorderBlock); }
}
