#pragma once
// Scripts make blocks by type name. The factory maps the 60 names of the block vocabulary to
// creators; a name whose block is not built into this program answers with an empty pointer, as an
// unknown name does. Blocks that live in other libraries add their creators to the shared table
// (registerSharedBlockType) before factories are made.

#include "BlockInterfaces.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Block
{
    typedef std::shared_ptr<iBlock>& (*tBlockCreator)(std::shared_ptr<iBlock>& oBlock,
                                                       const cBlockConstructArgs& iArgs);

    class iBlockFactory
    {
    public:
        // Leaves oBlock empty for an unknown type; a failing constructor raises through.
        virtual std::shared_ptr<iBlock>& createBlock(std::shared_ptr<iBlock>& oBlock,
                                                     const cBlockConstructArgs& iArgs) = 0;
        virtual ~iBlockFactory() = default;
    };

    class cBlockFactory : public iBlockFactory
    {
    public:
        // Registers the available types of the vocabulary, in table order.
        cBlockFactory();
        std::shared_ptr<iBlock>& createBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs) override;
        // Adds the entry or replaces the creator of an existing name.
        void registerBlockType(const char* iName, tBlockCreator iCreator);
        std::vector<std::string> getRegisteredTypes() const;

    private:
        std::map<std::string, tBlockCreator> fCreators;
    };

    std::shared_ptr<iBlockFactory> makeBlockFactory();

    // The 60 type names of the vocabulary, in table order.
    const std::vector<std::string>& blockTypeNames();
    // A creator for one of the vocabulary's names from a library of its own; factories made
    // afterwards register it. Raises std::invalid_argument for a name outside the vocabulary.
    void registerSharedBlockType(const char* iName, tBlockCreator iCreator);

    // The creators of this library's blocks.
    std::shared_ptr<iBlock>& createContainerBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
    std::shared_ptr<iBlock>& createSelectorBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
    std::shared_ptr<iBlock>& createMonoToStereoBlock(std::shared_ptr<iBlock>& oBlock,
                                                     const cBlockConstructArgs& iArgs);
    std::shared_ptr<iBlock>& createSplitBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
    std::shared_ptr<iBlock>& createMergeBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
