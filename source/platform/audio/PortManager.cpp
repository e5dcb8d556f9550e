/*
 * Connects the ports of blocks and carries audio and MIDI through them. Data is pulled: a port
 * asked for a batch asks its inputs, and stamps keep it from gathering the same batch twice. A
 * port holds its incoming connections by value, while the source end holds only pointers to those
 * records, in a port's output list or a slot of the owning block. Hence the manager detaches
 * records before it moves or erases them and attaches them again afterwards. Connections between
 * blocks involve two managers, where the target's side stores the record and hands it to the
 * source's manager.
 */
#include "PortManager.h"

#include "platform/common/Exceptions.h"

#include <algorithm>
#include <cstring>

namespace Block
{
    // A port's processor names its owning manager directly; a processor that is a block is asked
    // for its own manager instead. Null means that the end is open or belongs to neither kind. The
    // raw pointer carries no ownership.
    iPortManager* cConnection::getTargetPortManager(const cConnection& iConnection)
    {
        if (iConnection.fTo == nullptr)
            return nullptr;
        if (cPortManager* owner = iConnection.fTo->getOwnerPortManager())
            return owner;
        if (iBlock* block = iConnection.fTo->asBlock())
            return block->getPortManager().get();
        return nullptr;
    }

    iPortManager* cConnection::getSourcePortManager(const cConnection& iConnection)
    {
        if (iConnection.fFrom == nullptr)
            return nullptr;
        if (cPortManager* owner = iConnection.fFrom->getOwnerPortManager())
            return owner;
        if (iBlock* block = iConnection.fFrom->asBlock())
            return block->getPortManager().get();
        return nullptr;
    }

    // Only fills in the two ends; the record takes part in the routing once a port manager's
    // connect has attached it. A null block leaves its end empty even in strict mode, whereas an
    // unknown port name throws in strict mode and otherwise leaves a null processor with kNoPort.
    void connect(cConnection& oConnection, const std::shared_ptr<iBlock>& iFromBlock,
                 const std::string& iFromPortName, const std::shared_ptr<iBlock>& iToBlock,
                 const std::string& iToPortName, bool iStrict)
    {
        oConnection.fActive = true;
        const auto resolve = [iStrict](const std::shared_ptr<iBlock>& iBlockPtr, const std::string& iName,
                                       iProcessor*& oProcessor, uint32_t& oPort) {
            oProcessor = nullptr;
            oPort = kNoPort;
            if (!iBlockPtr)
                return;
            const std::shared_ptr<iPortManager> ports = iBlockPtr->getPortManager();
            oPort = ports->findPort(iName);
            if (oPort == kNoPort)
            {
                if (iStrict)
                    THROW(cConnectException("Unknown port", iBlockPtr->getPath() + "." + iName));
                return;
            }
            oProcessor = ports->getPort(oPort);
        };
        resolve(iFromBlock, iFromPortName, oConnection.fFrom, oConnection.fFromPort);
        resolve(iToBlock, iToPortName, oConnection.fTo, oConnection.fToPort);
    }

    // ---- port data ----

    cPortData::cPortData(const std::string& iName, const std::string& iBlockPath, int32_t iChannels,
                         cPortManager* iOwner)
        : fName(iName), fFullName(iBlockPath + "." + iName), fNumChannels(iChannels), fOwner(iOwner)
    {
    }

    void cPortData::prepare(float)
    {
        fEvents.reserve(127);
        // The cache serves to mix several inputs or to feed several outputs, so a port with at
        // most one of each does without it. This goes by the connections present at the time of
        // the call.
        if (fInputs.size() > 1 || fOutputs.size() > 1)
        {
            fCache.setNumChannels(fNumChannels);
            fCache.clear();
            fCache.fGain = 0.0f;
        }
    }

    void cPortData::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        if (ioBatch.fStamp == fLastStamp)
        {
            if (fBusy)
            {
                // Reached again round a feedback loop: zeros that are not silent keep the loop active.
                ioBatch.clear();
                ioBatch.fGain = 1.0f;
                return;
            }
            ioBatch.copyFrom(fCache);
            return;
        }
        // Stamp and busy flag are set before the inputs are pulled. A feedback loop that comes
        // back here then finds them and ends, where it would otherwise recurse without end.
        fLastStamp = ioBatch.fStamp;
        fBusy = true;
        ioBatch.fGain = 0.0f;
        ioBatch.fFlag = true;
        for (cConnection& input : fInputs)
        {
            if (!input.fActive)
                continue;
            // As long as the batch is silent, inputs render straight into it, which saves a mix.
            // With three active inputs of which the first is silent, the second still goes
            // directly into ioBatch and only the third passes through the cache.
            if (ioBatch.isSilent())
                pullInto(input, ioBatch);
            else
            {
                // The cache stands in for the batch here and needs its stamp, by which the ports
                // further up tell whether they have already rendered.
                fCache.fStamp = fLastStamp;
                fCache.fGain = 0.0f;
                fCache.fFlag = true;
                pullInto(input, fCache);
                ioBatch.mixFrom(fCache);
            }
        }
        // Until here the cache was scratch space for single inputs; now it takes the finished mix,
        // which the other outputs get when they ask with the same stamp.
        if (fOutputs.size() > 1)
            fCache.copyFrom(ioBatch);
        fBusy = false;
    }

    // Gathers the events once per stamp, tracked apart from the audio stamp. Callers get a pointer
    // into fEvents rather than a copy, so it holds only until the port gathers the events of
    // another stamp.
    void cPortData::processMidi(uint32_t, cMidiBatch& ioBatch)
    {
        if (ioBatch.fStamp != fLastMidiStamp)
        {
            fLastMidiStamp = ioBatch.fStamp;
            // Having no inputs at all is an error, while inputs that are merely inactive give an
            // empty batch.
            if (fInputs.empty())
                THROW(cConnectException("Port not connected: ", fName));
            fEvents.clear();
            for (cConnection& input : fInputs)
            {
                if (!input.fActive || input.fFrom == nullptr)
                    continue;
                cMidiBatch pulled;
                pulled.fStamp = ioBatch.fStamp;
                input.fFrom->processMidi(input.fFromPort, pulled);
                // An activation lasts for one pull; the input is skipped in later batches until it
                // is activated again.
                input.fActive = false;
                if (pulled.fEvents != nullptr && pulled.fCount > 0)
                    fEvents.insert(fEvents.end(), pulled.fEvents, pulled.fEvents + pulled.fCount);
            }
            // Events from one input keep the order they came in; only joining several lists can
            // break it.
            if (fInputs.size() >= 2)
                sortMergedMidi(fEvents.data(), fEvents.size());
        }
        ioBatch.fCount = static_cast<int32_t>(fEvents.size());
        ioBatch.fEvents = fEvents.empty() ? nullptr : fEvents.data();
    }

    // Runs against the direction of the pull, from a source towards its receivers, handing the
    // stamp to the connections that leave this port.
    void cPortData::activate(uint32_t, uint32_t iStamp)
    {
        for (cConnection* output : fOutputs)
            activateConnection(output, iStamp);
    }

    // Orders by position first. At the same position control changes (0xB0) lead, then lower
    // status kinds, so a note-off (0x80) comes before a note-on (0x90). The channel bits are
    // masked out and play no part.
    bool midiEventGoesFirst(const PlugWrap::cMidiEvent& iA, const PlugWrap::cMidiEvent& iB)
    {
        if (iA.fPosition != iB.fPosition)
            return iA.fPosition < iB.fPosition;
        const int kindA = iA.fStatus & 0xF0;
        const int kindB = iB.fStatus & 0xF0;
        if ((kindA == 0xB0) != (kindB == 0xB0))
            return kindA == 0xB0;
        if (kindA != kindB)
            return kindA < kindB;
        if (kindA == 0x90)
        {
            // Note-ons go by velocity, then by note number, so one with velocity 0, which MIDI
            // treats as a note-off, precedes those that sound.
            if (iA.fData2 != iB.fData2)
                return iA.fData2 < iB.fData2;
            return iA.fData1 < iB.fData1;
        }
        // Equal events give false both ways round, which the sort needs to leave them in place.
        return false;
    }

    // Sorts in place without allocating. Positions 5, 9 from one input and 3 from another become
    // 5, 3, 9 after the first pass and 3, 5, 9 after the second. A list already in order costs a
    // single pass.
    void sortMergedMidi(PlugWrap::cMidiEvent* ioEvents, size_t iCount)
    {
        // Adjacent exchanges only, so events that compare equal keep their order.
        for (size_t end = iCount; end > 1; --end)
        {
            bool swapped = false;
            for (size_t k = 1; k < end; ++k)
                if (midiEventGoesFirst(ioEvents[k], ioEvents[k - 1]))
                {
                    std::swap(ioEvents[k], ioEvents[k - 1]);
                    swapped = true;
                }
            if (!swapped)
                break;
        }
    }

    // ---- port manager ----

    bool cPortManager::ownsPortData(const iProcessor* iProcessor) const
    {
        // This test must precede the casts to cPortData, which are unchecked. The type is written
        // with its namespace because the parameter of the same name hides it.
        return iProcessor != nullptr && const_cast<Block::iProcessor*>(iProcessor)->getOwnerPortManager() == this;
    }

    cPortData* cPortManager::findPortData(uint32_t iPort)
    {
        const auto found = fPorts.find(iPort);
        return found == fPorts.end() ? nullptr : found->second.get();
    }

    void cPortManager::registerPort(cConnection** iSlot, const std::string& iPortName, uint32_t iPort,
                                    int32_t iChannels)
    {
        if (findPort(iPortName) != kNoPort)
            THROW(cConnectException("Port already registred", iPortName));
        fIndices.push_back(static_cast<int32_t>(iPort));
        fPorts[iPort] = std::make_unique<cPortData>(iPortName, fOwner->getPath(), iChannels, this);
        if (iSlot == nullptr)
            return;
        // Stored before the connect below, which looks the slot up to link the port with the
        // block.
        fSlots.emplace(iPort, iSlot);
        cPortData* data = fPorts[iPort].get();
        cConnection internal;
        // For an output port the record ends up among the port's inputs, and attach points the
        // block's slot at it. For an input port the block's slot must already point to a record,
        // since connect copies the connection into that one and returns without linking when the
        // slot is null.
        if (iPort >= kFirstOutputPort)
        {
            internal.fFrom = fOwner;
            internal.fFromPort = iPort;
            internal.fTo = data;
            internal.fToPort = iPort;
        }
        else
        {
            internal.fFrom = data;
            internal.fFromPort = iPort;
            internal.fTo = fOwner;
            internal.fToPort = iPort;
        }
        connect(internal);
    }

    // The target decides where the record lives: in the block's own record behind a slot, or in
    // the inputs of one of this manager's ports. With a target elsewhere nothing is copied and
    // only the source end is registered, so the caller's record must then stay at its address
    // while it is connected.
    void cPortManager::connect(cConnection& ioConnection)
    {
        if (ioConnection.fTo == static_cast<iProcessor*>(fOwner))
        {
            const auto slot = fSlots.find(ioConnection.fToPort);
            if (slot == fSlots.end() || *slot->second == nullptr)
                return;
            cConnection& record = **slot->second;
            record = ioConnection;
            attach(record);
        }
        else if (ownsPortData(ioConnection.fTo))
        {
            auto* port = static_cast<cPortData*>(ioConnection.fTo);
            // The push_back may move the records to new memory, and the sources hold their
            // addresses. So they are all detached first and attached again at their new places.
            for (cConnection& input : port->fInputs)
                detach(input);
            port->fInputs.push_back(ioConnection);
            for (cConnection& input : port->fInputs)
                attach(input);
        }
        else
            attach(ioConnection);
    }

    void cPortManager::disconnect(const cConnection& iConnection)
    {
        if (iConnection.fTo == static_cast<iProcessor*>(fOwner))
        {
            const auto slot = fSlots.find(iConnection.fToPort);
            if (slot == fSlots.end() || *slot->second == nullptr)
                return;
            cConnection& record = **slot->second;
            // Detached through the stored record, because the source knows that address and not
            // the caller's. The reset has to wait, as detach still reads the source from it.
            detach(record);
            record.reset();
        }
        else if (!ownsPortData(iConnection.fTo))
            detach(iConnection);
        else
        {
            auto* port = static_cast<cPortData*>(iConnection.fTo);
            // Erasing shifts the records behind the erased one, so the sources must let go of the
            // old addresses first. If no input matches, the same records are simply attached
            // again.
            for (cConnection& input : port->fInputs)
                detach(input);
            const auto same = std::find_if(port->fInputs.begin(), port->fInputs.end(),
                                           [&](const cConnection& iInput) { return iInput.isSame(iConnection); });
            if (same != port->fInputs.end())
                port->fInputs.erase(same);
            for (cConnection& input : port->fInputs)
                attach(input);
        }
    }

    // Registers the record's address at its source. If the source belongs to another manager, that
    // one's connect finds a foreign target and ends in its own attach; the test against this keeps
    // a manager from calling itself.
    void cPortManager::attach(cConnection& ioRecord)
    {
        if (ioRecord.fFrom == static_cast<iProcessor*>(fOwner))
        {
            const auto slot = fSlots.find(ioRecord.fFromPort);
            if (slot != fSlots.end())
                *slot->second = &ioRecord;
        }
        else if (ownsPortData(ioRecord.fFrom))
            static_cast<cPortData*>(ioRecord.fFrom)->fOutputs.push_back(&ioRecord);
        else if (iPortManager* source = cConnection::getSourcePortManager(ioRecord); source != nullptr && source != this)
            source->connect(ioRecord);
    }

    void cPortManager::detach(const cConnection& iRecord)
    {
        if (iRecord.fFrom == static_cast<iProcessor*>(fOwner))
        {
            const auto slot = fSlots.find(iRecord.fFromPort);
            // Cleared only if the slot still points to this very record; one that has since been
            // given another connection keeps it.
            if (slot != fSlots.end() && *slot->second == &iRecord)
                *slot->second = nullptr;
        }
        else if (ownsPortData(iRecord.fFrom))
        {
            auto& outputs = static_cast<cPortData*>(iRecord.fFrom)->fOutputs;
            const auto found = std::find(outputs.begin(), outputs.end(), &iRecord);
            if (found != outputs.end())
                outputs.erase(found);
        }
        else if (iPortManager* source = cConnection::getSourcePortManager(iRecord); source != nullptr && source != this)
            source->disconnect(iRecord);
    }

    uint32_t cPortManager::findPort(const std::string& iName)
    {
        for (const auto& entry : fPorts)
            if (entry.second->fName == iName)
                return entry.first;
        return kNoPort;
    }

    std::string cPortManager::getPortName(uint32_t iPort, bool iFull)
    {
        const cPortData* port = findPortData(iPort);
        if (port == nullptr)
            return std::string();
        return iFull ? port->fFullName : port->fName;
    }

    int32_t cPortManager::getPortChannels(uint32_t iPort)
    {
        const cPortData* port = findPortData(iPort);
        return port == nullptr ? 0 : port->fNumChannels;
    }

    // Returns copies of the incoming connections only. Their addresses are not the ones the
    // sources hold, and changing them does not alter the routing.
    std::vector<cConnection> cPortManager::getPortConnections(uint32_t iPort)
    {
        const cPortData* port = findPortData(iPort);
        return port == nullptr ? std::vector<cConnection>() : port->fInputs;
    }

    iProcessor* cPortManager::getPort(uint32_t iPort) { return findPortData(iPort); }
}
