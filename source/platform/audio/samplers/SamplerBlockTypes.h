#pragma once
// Adds the sample playback blocks to the shared table of the block factory; factories made
// afterwards create them by type name. Call once at start-up, before the engine makes a factory.

namespace Block
{
    void registerSamplerBlockTypes();
}
