#pragma once
// The vocabulary of the block graph: processors (blocks and their port data) pulled batch by
// batch, blocks with paths, types and parameter prefixes, port managers, the connection record
// and the arguments every block is constructed from.
//
// Threads: a graph is built on the thread of the script that builds it and then handed to the
// render thread, which alone prepares, pulls, drives and activates it. Nothing here locks.

#include "AudioBatch.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class iTavrinGlobals;
namespace Model
{
    class iStore;
    class iObserverHandle;
}

namespace Block
{
    class iBlock;
    class iConstruct;
    class iPortManager;
    class cPortManager;
    class cDriveManager;

    constexpr uint32_t kNoPort = 0xFFFFFFFFu;
    constexpr uint32_t kFirstOutputPort = 1000;

    class iProcessor
    {
    public:
        virtual void prepare(float iSampleRate) = 0;
        // Fills the batch with the audio of output iPort for the stamp the batch carries.
        virtual void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) = 0;
        virtual void processMidi(uint32_t iPort, cMidiBatch& ioBatch) = 0;
        // Runs for a batch although nobody pulls it (through the drive manager).
        virtual void drive(uint32_t iStamp) = 0;
        // A source that became audible again switches the deactivated connections below it back on.
        virtual void activate(uint32_t iPort, uint32_t iStamp) = 0;
        virtual iBlock* asBlock() = 0;
        virtual cPortManager* getOwnerPortManager() = 0;

    protected:
        // Processors are owned as blocks or as port data, never deleted through this interface.
        ~iProcessor() = default;
    };

    // A connection is stored at its target; sources keep its address (see cPortManager).
    struct cConnection
    {
        iProcessor* fFrom = nullptr;
        uint32_t fFromPort = kNoPort;
        iProcessor* fTo = nullptr;
        uint32_t fToPort = kNoPort;
        bool fActive = true;

        bool isSame(const cConnection& iOther) const
        {
            return fFrom == iOther.fFrom && fFromPort == iOther.fFromPort && fTo == iOther.fTo &&
                   fToPort == iOther.fToPort;
        }
        void reset() { *this = cConnection(); }

        // The port manager of fTo (or fFrom): its owner's for port data, its own for a block.
        static iPortManager* getTargetPortManager(const cConnection& iConnection);
        static iPortManager* getSourcePortManager(const cConnection& iConnection);
    };

    // Pulls an active connection into the batch; a silent result switches the connection off until
    // its source activates it. An inactive or unset connection gives a silent batch. True for sound.
    inline bool pullInto(cConnection& ioConnection, cAudioBatchBuffer& ioBatch)
    {
        if (!ioConnection.fActive || ioConnection.fFrom == nullptr)
        {
            ioBatch.fGain = 0.0f;
            return false;
        }
        ioConnection.fFrom->process(ioConnection.fFromPort, ioBatch);
        if (ioBatch.isSilent())
        {
            ioConnection.fActive = false;
            return false;
        }
        return true;
    }

    // Switches a deactivated connection back on and passes the activation to its target.
    inline void activateConnection(cConnection* ioConnection, uint32_t iStamp)
    {
        if (ioConnection == nullptr || ioConnection->fActive)
            return;
        ioConnection->fActive = true;
        if (ioConnection->fTo != nullptr)
            ioConnection->fTo->activate(ioConnection->fToPort, iStamp);
    }

    // Raised while building graphs and for unconnected MIDI ports; the message is what + ": " + detail.
    class cConnectException : public std::runtime_error
    {
    public:
        cConnectException(const std::string& iWhat, const std::string& iDetail)
            : std::runtime_error(iWhat + ": " + iDetail)
        {
        }
    };

    struct cBlockConstructArgs
    {
        std::string fPath;
        std::string fType;
        std::shared_ptr<Model::iStore> fModel;
        std::shared_ptr<Model::iObserverHandle> fObserverHandle;
        std::shared_ptr<Model::iObserverHandle> fBindingHandle;
        std::string fParamPrefix;
        std::string fConfig;
        bool fDeclareInState = false;
        bool fDeclareInSet = false;
        std::shared_ptr<iTavrinGlobals> fServices;
        std::shared_ptr<cDriveManager> fDriveManager;
    };

    class iBlock : public iProcessor
    {
    public:
        virtual const std::string& getPath() const = 0;
        virtual const std::string& getName() const = 0;
        virtual const std::string& getType() const = 0;
        virtual const std::string& getParamPrefix() const = 0;
        virtual const std::shared_ptr<Model::iStore>& getModel() const = 0;
        virtual iConstruct* asConstruct() = 0;
        virtual std::shared_ptr<iPortManager> getPortManager() = 0;
        virtual ~iBlock() = default;
    };

    class iPortManager
    {
    public:
        virtual void registerPort(cConnection** iSlot, const std::string& iPortName, uint32_t iPort,
                                  int32_t iChannels) = 0;
        // Called on the target's port manager; iConnection is the record to store or attach.
        virtual void connect(cConnection& ioConnection) = 0;
        virtual void disconnect(const cConnection& iConnection) = 0;
        virtual std::vector<int32_t> getPortIndices() = 0;
        // kNoPort when absent.
        virtual uint32_t findPort(const std::string& iName) = 0;
        // The queries answer "", 0, nothing and null for a port that was never registered.
        virtual std::string getPortName(uint32_t iPort, bool iFull) = 0;
        virtual int32_t getPortChannels(uint32_t iPort) = 0;
        virtual std::vector<cConnection> getPortConnections(uint32_t iPort) = 0;
        virtual iProcessor* getPort(uint32_t iPort) = 0;

    protected:
        // A port manager dies with the last shared pointer to its concrete class.
        ~iPortManager() = default;
    };

    class iConstruct
    {
    public:
        virtual std::vector<iBlock*> getBlocks() = 0;
        virtual std::shared_ptr<iBlock> getBlock(const std::string& iPath) = 0;
        virtual void addBlock(const std::string& iPath, const std::shared_ptr<iBlock>& iBlock) = 0;
        virtual void connect(const std::string& iFrom, const std::string& iTo) = 0;

    protected:
        ~iConstruct() = default;
    };

    // Builds (does not register) the connection between two named ports; with iStrict an unknown
    // name raises "Unknown port", without it that end stays null with port kNoPort.
    void connect(cConnection& oConnection, const std::shared_ptr<iBlock>& iFromBlock,
                 const std::string& iFromPortName, const std::shared_ptr<iBlock>& iToBlock,
                 const std::string& iToPortName, bool iStrict);
}
