/*
 * A container keeps its child blocks by name and wires their ports together by path. A path with a
 * slash is handed to the child container named before it, with that name cut off, until the level
 * is reached where the block or port lives. Ports of the container itself come into being the
 * first time a connection names them. Once a graph is complete, the pruning pass at the end
 * removes ports that merely hand one source on to one target, which shortens the chain of calls
 * for a batch.
 */
#include "Container.h"

#include "ConfigRecord.h"

#include "platform/common/Exceptions.h"

#include <algorithm>

namespace Block
{
    cContainer::cContainer(const cBlockConstructArgs& iArgs) : abcBlock(iArgs), fModel(iArgs.fModel)
    {
        const cConfigRecord config(fArgs.fConfig);
        // The cells are read as key and value pairs, and the bound makes sure a value follows the
        // key. With the cells in, 1, out, 4 the first pass reads 1 and steps over it, and the next
        // begins at "out". An unknown key advances by one cell only.
        for (int cell = 0; cell + 1 < config.size(); ++cell)
        {
            const std::string key = config.text(cell);
            if (key == "in")
                fInChannels = config.number(++cell);
            else if (key == "out")
                fOutChannels = config.number(++cell);
        }
    }

    iConstruct& cContainer::childContainer(const std::string& iName, const std::string& iPath)
    {
        const auto found = fBlocks.find(iName);
        iConstruct* child = found == fBlocks.end() ? nullptr : found->second->asConstruct();
        // A missing child and a child that is no container raise the same error; the full path is
        // added to show where the walk stopped.
        if (child == nullptr)
            THROW(cConnectException("Unknown block", iName + "," + iPath));
        return *child;
    }

    // Unlike addBlock and connect, a lookup that fails at some level returns an empty pointer and
    // raises nothing. For "a/b/c" the child "a" is asked for "b/c".
    std::shared_ptr<iBlock> cContainer::getBlock(const std::string& iPath)
    {
        const size_t slash = iPath.find('/');
        if (slash != std::string::npos)
        {
            const auto found = fBlocks.find(iPath.substr(0, slash));
            iConstruct* child = found == fBlocks.end() ? nullptr : found->second->asConstruct();
            return child == nullptr ? std::shared_ptr<iBlock>() : child->getBlock(iPath.substr(slash + 1));
        }
        const auto found = fBlocks.find(iPath);
        return found == fBlocks.end() ? std::shared_ptr<iBlock>() : found->second;
    }

    void cContainer::addBlock(const std::string& iPath, const std::shared_ptr<iBlock>& iBlock)
    {
        const size_t slash = iPath.find('/');
        if (slash != std::string::npos)
        {
            childContainer(iPath.substr(0, slash), iPath).addBlock(iPath.substr(slash + 1), iBlock);
            return;
        }
        if (!iBlock)
            THROW(cConnectException("Unknown block", iPath));
        const auto existing = fBlocks.find(iPath);
        if (existing != fBlocks.end())
        {
            // The list must not keep the replaced block's pointer: the pruning pass walks it.
            const auto listed = std::find(fBlockList.begin(), fBlockList.end(), existing->second.get());
            if (listed != fBlockList.end())
                fBlockList.erase(listed);
        }
        // The list holds bare pointers in the order of adding, while the map owns the blocks. A
        // block that replaces another of the same name goes to the end of the list.
        fBlockList.push_back(iBlock.get());
        fBlocks[iPath] = iBlock;
    }

    void cContainer::connect(const std::string& iFrom, const std::string& iTo)
    {
        const size_t slash = iFrom.find('/');
        if (slash != std::string::npos)
        {
            // The target is cut at the source's slash position without comparing the names, so
            // both paths must start with the same child: "synth/osc.out" and "synth/amp.in" are
            // cut at 5 and become "osc.out" and "amp.in".
            const std::string rest = iTo.size() > slash ? iTo.substr(slash + 1) : std::string();
            childContainer(iFrom.substr(0, slash), iFrom).connect(iFrom.substr(slash + 1), rest);
            return;
        }
        LOG_DEBUG("connecting: %s to %s", iFrom.c_str(), iTo.c_str());
        cConnection source;
        resolvePortPath(source, iFrom, true);
        cConnection target;
        // resolvePortPath puts its answer in the from half for either end, which is why the
        // target's from fields become the connection's to fields below.
        resolvePortPath(target, iTo, false);
        cConnection connection;
        connection.fFrom = source.fFrom;
        connection.fFromPort = source.fFromPort;
        connection.fTo = target.fFrom;
        connection.fToPort = target.fFromPort;
        connection.fActive = true;
        if (iPortManager* manager = cConnection::getTargetPortManager(connection))
            manager->connect(connection);
    }

    // A path with a dot names a port of a child block, one without a dot a port of this container.
    // Just the from half of the result is meaningful.
    void cContainer::resolvePortPath(cConnection& oConnection, const std::string& iPortPath, bool iIsSource)
    {
        oConnection = cConnection();
        const size_t dot = iPortPath.find('.');
        if (dot != std::string::npos)
        {
            const std::string blockName = iPortPath.substr(0, dot);
            const std::string portName = iPortPath.substr(dot + 1);
            const auto found = fBlocks.find(blockName);
            if (found == fBlocks.end())
                THROW(cConnectException("Unknown block", blockName + "," + iPortPath));
            // The lookup is not strict, so an unknown port leaves fFrom null and the error raised
            // here can give the block's full path. The block also stands in for the unused target
            // end, which is cleared afterwards.
            Block::connect(oConnection, found->second, portName, found->second, std::string(), false);
            if (oConnection.fFrom == nullptr)
                THROW(cConnectException("Unknown port", found->second->getPath() + "." + portName));
            oConnection.fTo = nullptr;
            oConnection.fToPort = kNoPort;
            return;
        }
        uint32_t port = fPortManager->findPort(iPortPath);
        if (port == kNoPort)
        {
            // Seen from inside, a container's input is a source and its output a target, so the
            // role in the connection decides which numbering and channel count a new port gets.
            port = static_cast<uint32_t>(iIsSource ? ++fNextInput : ++fNextOutput);
            int32_t channels = iIsSource ? fInChannels : fOutChannels;
            if (iPortPath.find("Midi") != std::string::npos)
                channels = 0;
            else if (iPortPath.size() == 9 && iPortPath.compare(0, 7, "inAudio") == 0)
                channels = 1;
            fPortManager->registerPort(nullptr, iPortPath, port, channels);
        }
        oConnection.fFrom = fPortManager->getPort(port);
        oConnection.fFromPort = port;
        oConnection.fActive = true;
    }

    void cContainer::prepare(float iSampleRate)
    {
        for (const auto& child : fBlocks)
        {
            child.second->prepare(iSampleRate);
            const std::shared_ptr<iPortManager> ports = child.second->getPortManager();
            for (int32_t index : ports->getPortIndices())
                if (iProcessor* port = ports->getPort(static_cast<uint32_t>(index)))
                    port->prepare(iSampleRate);
        }
        for (int32_t index : fPortManager->getPortIndices())
            if (iProcessor* port = fPortManager->getPort(static_cast<uint32_t>(index)))
                port->prepare(iSampleRate);
    }

    void optimiseGraph(iBlock& ioRoot) { optimiseAwayPorts(ioRoot); }

    // Nested containers are pruned before their own ports are looked at. The ports of the block
    // first passed in are not examined, as the loop visits just the children's.
    void optimiseAwayPorts(iBlock& ioContainer)
    {
        iConstruct* construct = ioContainer.asConstruct();
        if (construct == nullptr)
            return;
        for (iBlock* child : construct->getBlocks())
        {
            if (child->asConstruct() != nullptr)
                optimiseAwayPorts(*child);
            const std::shared_ptr<iPortManager> ports = child->getPortManager();
            // The cast is unchecked, so each child's port manager must be a cPortManager.
            auto* manager = static_cast<cPortManager*>(ports.get());
            for (int32_t index : ports->getPortIndices())
            {
                cPortData* port = manager->findPortData(static_cast<uint32_t>(index));
                // A port that mixes several inputs or feeds several outputs does real work and
                // stays, as does one with an open end.
                if (port == nullptr || port->fInputs.size() != 1 || port->fOutputs.size() != 1)
                    continue;
                LOG_DEBUG("BLOCK: optimising away port: %s", port->fFullName.c_str());
                const cConnection incoming = port->fInputs.front();
                if (iPortManager* target = cConnection::getTargetPortManager(incoming))
                    target->disconnect(incoming);
                // Copied before the disconnect, because the port holds only a pointer to the
                // record and both ends are needed for the bypass.
                const cConnection outgoing = *port->fOutputs.front();
                if (iPortManager* target = cConnection::getTargetPortManager(outgoing))
                    target->disconnect(outgoing);
                // With A to port and port to B, the bypass takes its source and active state from
                // the first and its target from the second, giving A to B.
                cConnection bypass = incoming;
                bypass.fTo = outgoing.fTo;
                bypass.fToPort = outgoing.fToPort;
                if (iPortManager* target = cConnection::getTargetPortManager(bypass))
                    target->connect(bypass);
            }
        }
    }
}
