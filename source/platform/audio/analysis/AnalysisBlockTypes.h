#pragma once
// The blocks of the analysis library join the block factory's shared table.

namespace Block
{
    // "cTransientTrig". Call before factories are made; calling again changes nothing.
    void registerAnalysisBlockTypes();
}
