#include "DrumFilesFuzzBody.h"

#include "TavrinGlobalsTestBase.h"

#include "platform/audio/BlockInterfaces.h"
#include "platform/audio/drums/KitDescription.h"
#include "platform/common/Exceptions.h"
#include "platform/common/Model.h"

#include <cstring>
#include <string>

namespace
{
    class cFuzzServices : public QVR::Test::cTavrinGlobalsTestBase
    {
    public:
        int strokeTypeNameToId(const std::string& iName) override { return iName.size() == 3 ? iName[0] : -1; }
    };

    void check(bool iCondition)
    {
        if (!iCondition)
            __builtin_trap();
    }

    void checkKit(const Block::scAEGlobals& iKit)
    {
        const int32_t channels = int32_t(iKit.fChannels.size());
        for (const auto& channel : iKit.fChannels)
            check(channel.second >= 0 && channel.second < channels);
        for (const cAEPortSpec& port : iKit.fPorts)
        {
            check(port.fChannelCount >= 0 && size_t(port.fChannelCount) == port.fChannelIndices.size());
            for (int32_t index : port.fChannelIndices)
                check(index >= 0 && index < channels);
        }
        for (size_t s = 0; s < iKit.fSlots.size(); ++s)
        {
            const Block::cAEKPSlot& slot = *iKit.fSlots[s];
            check(slot.fIndex == int32_t(s));
            check(slot.fVoiceStealingGroup >= 0 && size_t(slot.fVoiceStealingGroup) < iKit.fVoiceStealingGroups.size());
            check(size_t(slot.fStrokeTypeCount) == slot.fStrokeTypeIds.size());
            for (int32_t channel : slot.fChannelMap)
                check(channel >= -1 && channel < channels);
        }
        for (const auto& entry : iKit.fKeyMap)
            check(entry.first >= 0);
        for (const auto& note : iKit.fNoteMap)
        {
            bool unusedSeen = false;
            for (const cAENoteMapping& place : note)
            {
                if (place.fStrokeIndex < 0)
                {
                    unusedSeen = true;
                    continue;
                }
                check(!unusedSeen);
                check(place.fSlot >= 0 && size_t(place.fSlot) < iKit.fSlots.size());
                const Block::cAEKPSlot& slot = *iKit.fSlots[size_t(place.fSlot)];
                check(place.fStrokeIndex < slot.fStrokeTypeCount);
                check(place.fVoiceStealingGroup == slot.fVoiceStealingGroup);
                check(std::memchr(place.fStrokeType, 0, sizeof place.fStrokeType) != nullptr);
            }
        }
    }

    void runKit(const std::string& iText)
    {
        Block::cBlockConstructArgs args;
        args.fModel = Model::makeStore(512);
        args.fServices = std::make_shared<cFuzzServices>();
        args.fConfig = iText;
        Block::scAEGlobals kit;
        std::vector<std::string> pairs;
        try
        {
            Block::parseKitFile(kit, args, pairs);
        }
        catch (const xQZFormatException&)
        {
            return;
        }
        catch (const std::runtime_error& error)
        {
            // A kit may name more gain values than the small store holds.
            check(std::string(error.what()) == "Max nr of model objects exceeded");
            return;
        }
        checkKit(kit);
    }
}

namespace QVR::Test
{
    void runDrumFilesFuzzInput(const uint8_t* iData, size_t iSize)
    {
        const std::string text(reinterpret_cast<const char*>(iData), iSize);
        runKit(text);
    }
}
