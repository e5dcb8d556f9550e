#pragma once
// A block that holds other blocks by name and connects their ports by port paths ("Delay1.out",
// a bare name for the container's own ports, "Sub/..." to reach into a child container). Own
// ports are pure merge points, made on first use. The pruning pass then removes every port that
// only passes one connection on to one other.

#include "BlockBases.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Block
{
    class cContainer : public iConstruct, public abcBlock
    {
    public:
        // Config "in,N,out,M": the channel counts of own audio ports (2 and 2 otherwise).
        explicit cContainer(const cBlockConstructArgs& iArgs);

        std::vector<iBlock*> getBlocks() override { return fBlockList; }
        std::shared_ptr<iBlock> getBlock(const std::string& iPath) override;
        // A name already present replaces the earlier block. A path "Sub/rest" that names no child
        // container raises "Unknown block", as does an empty block.
        void addBlock(const std::string& iPath, const std::shared_ptr<iBlock>& iBlock) override;
        // Raises "Unknown block" or "Unknown port"; the connection is then not made.
        void connect(const std::string& iFrom, const std::string& iTo) override;

        iConstruct* asConstruct() override { return this; }
        // Children in name order (each followed by its ports), then the own ports.
        void prepare(float iSampleRate) override;
        void process(uint32_t, cAudioBatchBuffer&) override {}
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t) override {}

        int32_t getInChannels() const { return fInChannels; }
        int32_t getOutChannels() const { return fOutChannels; }

        void resolvePortPath(cConnection& oConnection, const std::string& iPortPath, bool iIsSource);

    private:
        // The child container a path's first part names; raises "Unknown block" when there is none.
        iConstruct& childContainer(const std::string& iName, const std::string& iPath);

        std::shared_ptr<Model::iStore> fModel;
        std::vector<iBlock*> fBlockList;
        std::map<std::string, std::shared_ptr<iBlock>> fBlocks;
        int32_t fNextInput = -1;
        int32_t fNextOutput = 999;
        int32_t fInChannels = 2;
        int32_t fOutChannels = 2;
    };

    // The pruning pass; the window that builds a graph runs it before handing the graph on.
    void optimiseGraph(iBlock& ioRoot);
    void optimiseAwayPorts(iBlock& ioContainer);
}
