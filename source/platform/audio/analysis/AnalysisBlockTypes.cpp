/*
 * Enters the transient trigger's creator function under its type name.
 */
#include "AnalysisBlockTypes.h"

#include "TransientTrigBlock.h"

#include "platform/audio/BlockFactory.h"

namespace Block
{
    void registerAnalysisBlockTypes() { registerSharedBlockType("cTransientTrig", &createTransientTrigBlock); }
}
