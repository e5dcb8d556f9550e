// Objects handed to another thread through the Model: publications, acknowledgements, and the
// window's listener that carries a waiting object over at the acknowledgement.

#include "GuiTestSupport.h"

#include "platform/audio/BlockFactory.h"
#include "platform/audio/BlockInterfaces.h"
#include "platform/audio/DriveManager.h"
#include "platform/common/LiveObjectRegistry.h"

using namespace GuiTest;

namespace
{
    // Wave data reduced to its range table. An empty table also means that there is no sample
    // data, so one string drives both answers.
    struct cWave : iWaveDataRanges
    {
        explicit cWave(std::string iTable) : fTable(std::move(iTable)) {}
        bool hasSampleData() const override { return !fTable.empty(); }
        std::string getRangeTable() const override { return fTable; }
        std::string fTable;
    };

    // A payload whose content does not matter: the tests compare the pointers and their use
    // counts.
    struct cThing
    {
        int fValue = 0;
    };

    // Reads a publication as the 8 raw bytes of a token, which LiveObjects::find turns back into
    // the shared object. A wrong length is reported but does not stop the test.
    uint64_t publishedToken(const Model::tStore& iStore, int iId)
    {
        uint64_t token = 0;
        EXPECT_EQ(iStore->getStringLength(iId), 8);
        iStore->getStringBytes(iId, &token, sizeof(token));
        return token;
    }

    class DoubleBuffered : public cGuiWindowTest
    {
    protected:
        void SetUp() override
        {
            cGuiWindowTest::SetUp();
            fPublication = fStore->declare("Published", Model::kKindString);
        }

        // Builds a container block through the factory, with its own observer handles and drive
        // manager. If creation fails, the expectation reports the path and the result is null.
        std::shared_ptr<Block::iBlock> makeRoot(const std::string& iPath)
        {
            Block::cBlockConstructArgs args;
            args.fPath = iPath;
            args.fType = "cContainer";
            args.fModel = fStore;
            args.fObserverHandle = fStore->createObserverHandle(nullptr, false, -1);
            args.fBindingHandle = fStore->createObserverHandle(nullptr, false, -1);
            args.fConfig = "in,2,out,2";
            args.fDriveManager = std::make_shared<Block::cDriveManager>();
            std::shared_ptr<Block::iBlock> block;
            Block::makeBlockFactory()->createBlock(block, args);
            EXPECT_TRUE(block) << iPath;
            return block;
        }

        int fPublication = -1;
    };
}

TEST_F(DoubleBuffered, SwapPublishesATokenAndKeepsTheOlderObjectUntilTheAcknowledgement)
{
    auto first = std::make_shared<cThing>();
    auto second = std::make_shared<cThing>();
    // The object given to the constructor starts as the pending one, so the first swap publishes
    // it without a setPending call.
    cDoubleBufferedObject<cThing> entry(fPublication, first);
    entry.swap(fStore);
    EXPECT_TRUE(entry.isAwaiting());
    EXPECT_EQ(LiveObjects::find<cThing>(publishedToken(fStore, fPublication)), first);

    // True means that a publication was outstanding and has now been confirmed.
    EXPECT_TRUE(entry.acknowledge());
    EXPECT_FALSE(entry.isAwaiting());
    EXPECT_FALSE(entry.acknowledge());  // a second acknowledgement changes nothing
    EXPECT_EQ(entry.getPublished(), first);

    entry.setPending(second);
    entry.swap(fStore);
    EXPECT_EQ(LiveObjects::find<cThing>(publishedToken(fStore, fPublication)), second);
    EXPECT_EQ(entry.getPublished(), second);
    // The two owners are the local variable and the entry. The entry keeps the older object
    // although second is already published, because the reader may still be using it.
    EXPECT_EQ(first.use_count(), 2);  // still held by its slot until the acknowledgement
    entry.acknowledge();
    EXPECT_EQ(first.use_count(), 1);

    // The published object again: nothing is published.
    entry.setPending(second);
    const int lengthBefore = fStore->getStringLength(fPublication);
    // swap compares the pending object with the published one by identity. Here they are the same,
    // so the pending slot is emptied and no wait begins.
    entry.swap(fStore);
    EXPECT_FALSE(entry.isAwaiting());
    EXPECT_FALSE(entry.getPending());
    EXPECT_EQ(fStore->getStringLength(fPublication), lengthBefore);
}

TEST_F(DoubleBuffered, WaveDataIsPublishedOnlyWhenItsRangesChanged)
{
    const std::string ranges(32, 'r');
    cDoubleBufferedObject<iWaveDataRanges> entry(fPublication, std::make_shared<cWave>(ranges));
    entry.swapIfChanged(fStore);
    std::string text;
    fStore->getString(fPublication, text);
    // Wave data is published as the range text itself, where the other objects publish a token.
    EXPECT_EQ(text, ranges);
    entry.acknowledge();

    entry.setPending(std::make_shared<cWave>(ranges));  // another object, the same ranges
    entry.swapIfChanged(fStore);
    // The comparison goes by the range text, not by the pointer, so the new object is dropped and
    // no acknowledgement is due.
    EXPECT_FALSE(entry.isAwaiting());
    EXPECT_FALSE(entry.getPending());

    entry.setPending(std::make_shared<cWave>(""));  // no sample data: an empty value
    entry.swapIfChanged(fStore);
    // Going from 32 characters to none is a change like any other: the empty value is published
    // and waits for its acknowledgement.
    EXPECT_TRUE(entry.isAwaiting());
    EXPECT_EQ(fStore->getStringLength(fPublication), 0);
}

TEST_F(DoubleBuffered, TheWindowCarriesAWaitingRootOverAtTheAcknowledgement)
{
    writeApp("GUIBoot.lua", "");
    cLuaGGUIWindow& window = makeWindow();
    const Model::tStore& store = fStore;
    // Both values are found or created by name, so the test works whether or not the window has
    // made them already.
    const int rootPtr = Model::findOrCreateString(store, "AudioRootPtr", "", false);
    const int ack = Model::findOrCreateFloat(store, "AudioRootPtrCount", 0.0f, false);
    store->addListener(window.getObserverHandle(), ack, cLuaGGUIWindow::eListenerKind_audioRoot, &window, false);

    const std::shared_ptr<Block::iBlock> rootA = makeRoot("RootA");
    const std::shared_ptr<Block::iBlock> rootB = makeRoot("RootB");
    const std::shared_ptr<Block::iBlock> rootC = makeRoot("RootC");
    // The entry is stored under the id of the acknowledgement value, the same id the listener is
    // registered for; that is how a change of the count leads to the right entry.
    cDoubleBufferedObject<Block::iBlock>& entry = window.getAudioRoots()[ack];
    entry = cDoubleBufferedObject<Block::iBlock>(rootPtr, rootA);
    entry.swap(store);
    entry.setPending(rootB);  // waits: the first is not acknowledged yet
    entry.setPending(rootC);  // replaces the waiting one

    window.idle();  // no acknowledgement yet: nothing moves
    EXPECT_EQ(LiveObjects::find<Block::iBlock>(publishedToken(store, rootPtr)), rootA);
    // Plays the engine's part: a higher count says that the published root was adopted.
    store->setFloat(ack, 1.0f);
    window.idle();
    EXPECT_EQ(LiveObjects::find<Block::iBlock>(publishedToken(store, rootPtr)), rootC);
    // One idle did two things: it acknowledged RootA and published RootC. RootC is a new
    // publication, so the entry waits again, now with nothing pending behind it. RootB was
    // replaced before it could be published.
    EXPECT_TRUE(entry.isAwaiting());
    EXPECT_FALSE(entry.getPending());
}
