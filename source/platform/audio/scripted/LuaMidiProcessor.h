#pragma once
// "cLuaMidiProcessor": a MIDI block whose processing is a Lua chunk, its configuration text, run in
// a Lua state of its own bound to the Model. Every input event of a batch is passed to the global
// function process(offset, status, data1, data2, byte5); the block's output is exactly what the
// script pushes with cpp:proc("pushMidiEvent", offset, status, data1, data2, byte5) during those
// calls. Script errors are shown once per block and never leave processing.

#include "platform/audio/BlockBases.h"
#include "tavrin/lua/LuaWithModelConnection.h"

#include <memory>
#include <string>

namespace Block
{
    class cLuaMidiProcessor : public abcMidiFilter, public iHardCodedLuaListener, public Model::iObserver
    {
    public:
        explicit cLuaMidiProcessor(const cBlockConstructArgs& iArgs);
        ~cLuaMidiProcessor() override;

        void filterMidi(cMidiBatch& ioInput) override;
        void proc(const std::string& iName, const Lua::LuaValueList& iArguments, Lua::LuaValueList& oResults) override;
        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        const std::shared_ptr<cLuaWithModelConnection>& getLua() const { return fLua; }

    private:
        // The first failure of processing is shown (after the crash message), later ones only logged.
        void reportProcessError(bool iOutOfMemory, const std::string& iText);

        std::shared_ptr<cLuaWithModelConnection> fLua;
        int32_t fTimeStampId = -1;
        bool fProcessErrorShown = false;
    };

    std::shared_ptr<iBlock>& createLuaMidiProcessorBlock(std::shared_ptr<iBlock>& oBlock,
                                                         const cBlockConstructArgs& iArgs);
    // Adds "cLuaMidiProcessor" to the block factories made afterwards.
    void registerLuaMidiProcessorBlockType();
}
