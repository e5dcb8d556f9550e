#pragma once
// What the slot parameters of a drum sampler ask of the engine that owns them.

#include <cstdint>

namespace Block
{
    class iOwnerCallbacks
    {
    public:
        // A slot's solo switch changed.
        virtual void updateActivity() = 0;
        // Frames per filter-envelope step (1..64).
        virtual int32_t getFilterEnvUpdateRate() = 0;
        // A slot started loading the stacks of another kit piece.
        virtual void notifyLoadStart(int32_t iKitPiece) = 0;

    protected:
        ~iOwnerCallbacks() = default;
    };
}
