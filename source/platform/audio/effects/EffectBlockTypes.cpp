/*
 * Ties the type names of the effect blocks to the functions that construct them, one registration
 * per block. No block is made here: the table receives function addresses, and a creator runs when
 * a block of its type is requested. A new effect needs its header above and a line in the function
 * below.
 */
#include "EffectBlockTypes.h"

#include "BitColorBlock.h"
#include "ChorusBlock.h"
#include "ClickFixBlock.h"
#include "CrossoverBlock.h"
#include "DelayBlock.h"
#include "EnvelopeTrigBlock.h"
#include "FlutterBlock.h"
#include "GainBlock.h"
#include "LimiterBlock.h"
#include "NoiseBlock.h"
#include "NoiseFXBlock.h"
#include "PhaserBlock.h"
#include "PitchShifterBlock.h"
#include "Reso12Block.h"
#include "Reso1Block.h"
#include "ResoXBlock.h"
#include "SampleDegraderBlock.h"
#include "ShaperFXAutomationBlock.h"
#include "SimpleCompBlock.h"
#include "SimpleReverbBlock.h"
#include "SmoothDelayBlock.h"
#include "StereoWidthBlock.h"
#include "TremoloBlock.h"
#include "TransientShaperBlock.h"
#include "TransientShaperFXBlock.h"
#include "WobblerBlock.h"

#include "platform/audio/BlockFactory.h"

namespace Block
{
    // The creators share one signature: they take the block pointer to fill and the construct
    // arguments, and return that same pointer by reference. A function with another signature does
    // not fit the table without a wrapper.
    void registerEffectBlockTypes()
    {
        // The names follow one pattern, "c" plus the effect and create plus the effect plus Block.
        // The string is what a request for a block has to spell, so renaming a class leaves it
        // untouched, while changing the string breaks graphs that use the old name.
        registerSharedBlockType("cGain", &createGainBlock);
        registerSharedBlockType("cDelay", &createDelayBlock);
        registerSharedBlockType("cChorus", &createChorusBlock);
        registerSharedBlockType("cFlutter", &createFlutterBlock);
        registerSharedBlockType("cPhaser", &createPhaserBlock);
        registerSharedBlockType("cTransientShaper", &createTransientShaperBlock);
        registerSharedBlockType("cTransientShaperFX", &createTransientShaperFXBlock);
        registerSharedBlockType("cReso12", &createReso12Block);
        registerSharedBlockType("cReso1", &createReso1Block);
        registerSharedBlockType("cResoX", &createResoXBlock);
        registerSharedBlockType("cBitColor", &createBitColorBlock);
        registerSharedBlockType("cClickFix", &createClickFixBlock);
        registerSharedBlockType("cCrossover", &createCrossoverBlock);
        registerSharedBlockType("cEnvelopeTrig", &createEnvelopeTrigBlock);
        registerSharedBlockType("cLimiter", &createLimiterBlock);
        registerSharedBlockType("cNoise", &createNoiseBlock);
        registerSharedBlockType("cNoiseFX", &createNoiseFXBlock);
        registerSharedBlockType("cStereoWidth", &createStereoWidthBlock);
        registerSharedBlockType("cSmoothDelay", &createSmoothDelayBlock);
        registerSharedBlockType("cTremolo", &createTremoloBlock);
        registerSharedBlockType("cWobbler", &createWobblerBlock);
        registerSharedBlockType("cSimpleComp", &createSimpleCompBlock);
        registerSharedBlockType("cSimpleReverb", &createSimpleReverbBlock);
        registerSharedBlockType("cSampleDegrader", &createSampleDegraderBlock);
        registerSharedBlockType("cShaperFXAutomation", &createShaperFXAutomationBlock);
        registerSharedBlockType("cPitchShifter", &createPitchShifterBlock);
    }
}
