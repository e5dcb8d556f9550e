#include "EffectBlockTypes.h"

#include "ChorusBlock.h"
#include "DelayBlock.h"
#include "FlutterBlock.h"
#include "GainBlock.h"

#include "platform/audio/BlockFactory.h"

namespace Block
{
    void registerEffectBlockTypes()
    {
        registerSharedBlockType("cGain", &createGainBlock);
        registerSharedBlockType("cDelay", &createDelayBlock);
        registerSharedBlockType("cChorus", &createChorusBlock);
        registerSharedBlockType("cFlutter", &createFlutterBlock);
    }
}
