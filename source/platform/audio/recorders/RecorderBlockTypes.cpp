/*
 * Connects six block type names with the functions that create those blocks, through one call that
 * must run before any of these names is looked up. The names are plain strings, so a changed
 * spelling here goes unnoticed by the compiler.
 */
#include "RecorderBlockTypes.h"

#include "AudioRecorderBlock.h"
#include "RecorderAndPlaybackBlock.h"
#include "StreamQueueBlocks.h"
#include "StreamResourceBlocks.h"

#include "platform/audio/BlockFactory.h"

namespace Block
{
    void registerRecorderBlockTypes()
    {
        registerSharedBlockType("cAudioRecorder", &createAudioRecorderBlock);
        registerSharedBlockType("cAudioRecorderAndPlayback", &createAudioRecorderAndPlaybackBlock);
        registerSharedBlockType("cStreamFromResource", &createStreamFromResourceBlock);
        registerSharedBlockType("cStreamToResource", &createStreamToResourceBlock);
        registerSharedBlockType("cStreamPlayer", &createStreamPlayerBlock);
        registerSharedBlockType("cStreamRecorder", &createStreamRecorderBlock);
    }
}
