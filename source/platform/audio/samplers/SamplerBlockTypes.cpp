/*
 * Ties each sampler type name to the function that creates its block, so that the block factory
 * can make one from the name alone. The strings are the lookup keys and must match the type names
 * asked for.
 */
#include "SamplerBlockTypes.h"

#include "AudioPlayerBlock.h"
#include "AudioWaveVizBlock.h"
#include "BasicSampler.h"
#include "GranularSamplerBlock.h"
#include "LooperBlock.h"
#include "WavPlayerBlock.h"

#include "platform/audio/BlockFactory.h"

namespace Block
{
    void registerSamplerBlockTypes()
    {
        registerSharedBlockType("cAudioPlayer", &createAudioPlayerBlock);
        registerSharedBlockType("cAudioWaveViz", &createAudioWaveVizBlock);
        registerSharedBlockType("cBasicSampler", &createBasicSamplerBlock);
        registerSharedBlockType("cGranularSampler", &createGranularSamplerBlock);
        registerSharedBlockType("cLooper", &createLooperBlock);
        registerSharedBlockType("cWavPlayer", &createWavPlayerBlock);
    }
}
