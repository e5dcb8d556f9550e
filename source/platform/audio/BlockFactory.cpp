/*
 * Block type names are turned into creators in three stages. A fixed table holds the vocabulary
 * and the creators built in here, a process-wide map behind a mutex collects creators from other
 * libraries, and each factory merges the two into a map of its own when it is constructed.
 * Creators for the table's open names must therefore be registered before the factory that is to
 * use them. Making a block afterwards reads the factory's own map and takes no lock.
 */
#include "BlockFactory.h"

#include "Container.h"
#include "MidiChordTransformBlock.h"
#include "MidiFilterMapBlock.h"
#include "MidiNoteCountBlock.h"
#include "MidiNoteTriggedFeedbackBlock.h"
#include "MidiPlayerBlock.h"
#include "MidiRecorderBlock.h"
#include "MidiSustainBlock.h"
#include "MidiToParamBlock.h"
#include "MidiToolBlock.h"
#include "MidiTrigBlock.h"
#include "MidiXModBlock.h"
#include "PeakMeasureBlock.h"
#include "RoutingBlocks.h"
#include "SimpleSynthBlock.h"

#include "platform/common/Exceptions.h"

#include <algorithm>
#include <mutex>

namespace Block
{
    namespace
    {
        struct cTypeEntry
        {
            const char* fName;
            tBlockCreator fBuiltIn;  // null: built by another library or not yet
        };

        // The vocabulary in table order.
        const cTypeEntry kTypeTable[] = {
            {"cContainer", &createContainerBlock},
            {"cPlugChain", nullptr},
            {"cTremolo", nullptr},
            {"cBitColor", nullptr},
            {"cDelay", nullptr},
            {"cSmoothDelay", nullptr},
            {"cChorus", nullptr},
            {"cPhaser", nullptr},
            {"cWobbler", nullptr},
            {"cFlutter", nullptr},
            {"cStereoWidth", nullptr},
            {"cPitchShifter", nullptr},
            {"cLimiter", nullptr},
            {"cReso12", nullptr},
            {"cResoX", nullptr},
            {"cReso1", nullptr},
            {"cNoise", nullptr},
            {"cNoiseFX", nullptr},
            {"cTransientShaper", nullptr},
            {"cTransientShaperFX", nullptr},
            {"cShaperFXAutomation", nullptr},
            {"cTransientTrig", nullptr},
            {"cSampleDegrader", nullptr},
            {"cAudioWaveViz", nullptr},
            {"cSimpleComp", nullptr},
            {"cSimpleReverb", nullptr},
            {"cSelector", &createSelectorBlock},
            {"cMonoToStereo", &createMonoToStereoBlock},
            {"cSplit", &createSplitBlock},
            {"cMerge", &createMergeBlock},
            {"cGain", nullptr},
            {"cPeakMeasure", &createPeakMeasureBlock},
            {"cClickFix", nullptr},
            {"cAudioRecorder", nullptr},
            {"cAudioRecorderAndPlayback", nullptr},
            {"cStreamRecorder", nullptr},
            {"cStreamPlayer", nullptr},
            {"cCrossover", nullptr},
            {"cEnvelopeTrig", nullptr},
            {"cPWSampler", nullptr},
            {"cSimpleSynth", &createSimpleSynthBlock},
            {"cGranularSampler", nullptr},
            {"cBasicSampler", nullptr},
            {"cAudioPlayer", nullptr},
            {"cLooper", nullptr},
            {"cWavPlayer", nullptr},
            {"cMidiSustain", &createMidiSustainBlock},
            {"cMidiChordTransform", &createMidiChordTransformBlock},
            {"cMidiPlayer", &createMidiPlayerBlock},
            {"cMidiRecorder", &createMidiRecorderBlock},
            {"cLuaMidiProcessor", nullptr},
            {"cMidiTool", &createMidiToolBlock},
            {"cMidiXMod", &createMidiXModBlock},
            {"cMidiNoteCount", &createMidiNoteCountBlock},
            {"cMidiFilterMap", &createMidiFilterMapBlock},
            {"cMidiTrig", &createMidiTrigBlock},
            {"cMidiToParam", &createMidiToParamBlock},
            {"cMidiNoteToFeedback", &createMidiTriggedFeedbackBlock},
            {"cStreamToResource", nullptr},
            {"cStreamFromResource", nullptr},
        };
        // Ties the table to the documented count at compile time: adding or dropping a name means
        // changing this number too.
        static_assert(sizeof(kTypeTable) / sizeof(kTypeTable[0]) == 60, "the vocabulary has 60 type names");

        // fCreators is read and written under fLock, as libraries may register while a factory is
        // being constructed.
        struct cSharedTypes
        {
            std::mutex fLock;
            std::map<std::string, tBlockCreator> fCreators;
        };

        // The table is a local static, made on the first call. A library that registers from its
        // own static initialisers thus finds it ready, whatever the order in which the libraries
        // are initialised.
        cSharedTypes& sharedTypes()
        {
            static cSharedTypes sTypes;
            return sTypes;
        }
    }

    const std::vector<std::string>& blockTypeNames()
    {
        // Built once by the lambda on the first call; later calls return the same vector, so
        // references to it stay good.
        static const std::vector<std::string> sNames = [] {
            std::vector<std::string> names;
            for (const cTypeEntry& entry : kTypeTable)
                names.emplace_back(entry.fName);
            return names;
        }();
        return sNames;
    }

    void registerSharedBlockType(const char* iName, tBlockCreator iCreator)
    {
        const std::vector<std::string>& names = blockTypeNames();
        // The null test must come first, since std::find compares the names with iName as text.
        // The message needs its own null test, because a std::string cannot be made from a null
        // pointer.
        if (iName == nullptr || std::find(names.begin(), names.end(), iName) == names.end())
            THROW(std::invalid_argument(std::string("Not a block type name: ") + (iName != nullptr ? iName : "")));
        cSharedTypes& shared = sharedTypes();
        const std::lock_guard<std::mutex> hold(shared.fLock);
        // A second registration of a name replaces the first, but factories that already exist
        // keep the creator they copied.
        shared.fCreators[iName] = iCreator;
    }

    cBlockFactory::cBlockFactory()
    {
        cSharedTypes& shared = sharedTypes();
        const std::lock_guard<std::mutex> hold(shared.fLock);
        for (const cTypeEntry& entry : kTypeTable)
        {
            // The built-in creator wins and the shared map is asked just for names without one. A
            // shared creator for "cGain" is picked up here, while one for "cSplit" is stored but
            // not used by the factory.
            tBlockCreator creator = entry.fBuiltIn;
            if (creator == nullptr)
            {
                const auto found = shared.fCreators.find(entry.fName);
                if (found != shared.fCreators.end())
                    creator = found->second;
            }
            // A name with no creator from either side is left out of the map, which is what makes
            // createBlock treat it like an unknown one.
            if (creator != nullptr)
                registerBlockType(entry.fName, creator);
        }
    }

    // Null arguments are ignored without an error. Unlike registerSharedBlockType, this does not
    // check the name against the vocabulary, so a factory can be given extra types of its own.
    void cBlockFactory::registerBlockType(const char* iName, tBlockCreator iCreator)
    {
        if (iName != nullptr && iCreator != nullptr)
            fCreators[iName] = iCreator;
    }

    std::vector<std::string> cBlockFactory::getRegisteredTypes() const
    {
        std::vector<std::string> names;
        // The map is sorted by name, so the result is alphabetical and not in table order.
        for (const auto& entry : fCreators)
            names.push_back(entry.first);
        return names;
    }

    std::shared_ptr<iBlock>& cBlockFactory::createBlock(std::shared_ptr<iBlock>& oBlock,
                                                        const cBlockConstructArgs& iArgs)
    {
        LOG_DEBUG("Creating block: %s", iArgs.fType.c_str());
        const auto found = fCreators.find(iArgs.fType);
        // For a type without a creator oBlock is not touched, so the caller must pass in an empty
        // pointer to recognise the failure by an empty result.
        if (found != fCreators.end())
            found->second(oBlock, iArgs);
        return oBlock;
    }

    std::shared_ptr<iBlockFactory> makeBlockFactory() { return std::make_shared<cBlockFactory>(); }

    std::shared_ptr<iBlock>& createContainerBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createContainerBlock");
        // The assignment happens after the constructor has finished; if that throws, oBlock still
        // holds what it held before.
        oBlock = std::make_shared<cContainer>(iArgs);
        return oBlock;
    }
}
