#pragma once
// Adds the effect blocks to the shared table of the block factory; factories made afterwards
// create them by type name. Call once at start-up, before the engine makes a factory; calling it
// again changes nothing.

namespace Block
{
    void registerEffectBlockTypes();
}
