#pragma once
// What the window's media procedures keep between calls: the sample slots the scripts load, and
// the transient analysis of the loop splicer. The message thread owns it.

#include "platform/audio/analysis/TransientAnalysis.h"
#include "tavrin/globals/UserResource.h"

#include <memory>
#include <string>
#include <vector>

namespace Block
{
    class cSampleSourceBuffer;
}
class cTavrinSampleData;

// A sample registered by loadWavFile: its user-resource cache entry (decoded on first read) and
// the resource it names. Slots are appended and never removed; scripts know them by index.
struct cSampleSlot
{
    cUserResourceHandle fResource;
    std::string fDomain;
    std::string fPath;
    bool fFlat = false;
    // The sample-source buffer swapWavData made of the slot's sample, while a publication holds it.
    std::weak_ptr<Block::cSampleSourceBuffer> fBuffer;
    std::weak_ptr<cTavrinSampleData> fBufferSample;
};

class cWindowMediaData
{
public:
    std::vector<cSampleSlot> fSlots;
    cTransientAnalysis fTransientAnalysis;
};
