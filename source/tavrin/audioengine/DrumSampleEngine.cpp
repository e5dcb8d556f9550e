/*
 * Installs the sample manager and the multi-sample stack factory together, as one pair.
 */
#include "DrumSampleEngine.h"

#include "platform/audio/drums/MultiSampleStack.h"
#include "platform/audio/drums/SampleManager.h"
#include "tavrin/services/SampleScanning.h"

void installDrumSampleEngineFactories()
{
    // One factory alone is not enough: the pair then replaces it.
    if (getSampleManagerFactory() && getMultiSampleFactory())
        return;
    setSampleEngineFactories(&scAESampleManager::Create, &createMultiSampleStack);
}
