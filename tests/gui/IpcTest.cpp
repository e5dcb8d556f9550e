// Named pipes and shared memory between this process (the main process) and a real helper process.

#include "GuiTestSupport.h"

#include "platform/os/SharedMemory.h"
#include "tavrin/gui/ipc/WindowIpcData.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace
{
    namespace fs = std::filesystem;

    // Names no other test run on the machine uses at the same time.
    std::string uniqueName(const std::string& iStem)
    {
        // The process id separates runs that happen at the same time, the static counter separates
        // calls within one run: "long" could become "long-4711-0", the next name ends in "-1".
        static std::atomic<int> sCounter{0};
        return iStem + "-" + std::to_string(::getpid()) + "-" + std::to_string(sCounter++);
    }

    // Shares one store between the cWindowIpcData objects of a test and collects the names of the
    // shared-memory blocks it uses, so that TearDown can remove them.
    class Ipc : public QVR::Test::cHermeticFolders
    {
    protected:
        void TearDown() override
        {
            // A named block outlives the object that mapped it, so leaving a test's scope is not
            // enough and each block is removed by name.
            for (const std::string& name : fBlocks)
                QVR::OS::cSharedMemoryObject::remove(name);
            cHermeticFolders::TearDown();
        }

        std::string block(const std::string& iStem)
        {
            // The name is noted before the test creates the block, so a test that stops at a
            // failed ASSERT still gets its block removed.
            fBlocks.push_back(uniqueName(iStem));
            return fBlocks.back();
        }

        bool startChild(juce::ChildProcess& oChild, const juce::StringArray& iArguments)
        {
            // The program path comes first, so iArguments reach the child from argv[1] on: the
            // mode, then that mode's own arguments.
            juce::StringArray arguments{IPC_CHILD};
            arguments.addArray(iArguments);
            return oChild.start(arguments);
        }

        // The child's next answer line, without its "> " (log lines between are skipped).
        static std::string answer(juce::ChildProcess& ioChild)
        {
            for (;;)
            {
                // An empty result ends the loop as well; the caller then compares "" with the
                // expected answer and fails instead of reading on. "> written" comes back as
                // "written".
                std::string line = QVR::Test::readChildLine(ioChild);
                if (line.empty() || line.rfind("> ", 0) == 0)
                    return line.empty() ? line : line.substr(2);
            }
        }

        static fs::perms permissionsOf(const std::string& iPath)
        {
            // The mask spans 07777, so set-id and sticky bits stay in the result and a comparison
            // with owner_all holds for exactly 0700.
            return fs::status(iPath).permissions() & fs::perms::mask;
        }

        Model::tStore fStore = Model::makeStore(100);
        std::vector<std::string> fBlocks;
    };
}

TEST_F(Ipc, MainHelperRoundTrip)
{
    // The main side has to create the pipe before the child starts, because a helper that finds no
    // pipe gets an exception.
    cWindowIpcData ipc(fStore);
    cTavrinInterprocessConnection& connection = ipc.getOrCreateConnection("t1");
    EXPECT_EQ(&connection, &ipc.getOrCreateConnection("t1"));

    const std::string path = cTavrinInterprocessConnection::pipePathFor("t1");
    EXPECT_EQ(permissionsOf(fs::path(path).parent_path().string()), fs::perms::owner_all);
    EXPECT_TRUE(fs::is_fifo(path + "_in"));
    EXPECT_TRUE(fs::is_fifo(path + "_out"));

    juce::ChildProcess child;
    // Declared after the child, so it is destroyed first, also when an ASSERT leaves the test
    // early.
    QVR::Test::cKillOnExit guard{child};
    ASSERT_TRUE(startChild(child, {"send", "t1", "first", "second text", juce::String::fromUTF8("dritte \xc3\xa4")}));
    // Nothing is taken until all three texts are queued, so the checks below test the order and
    // not the timing.
    ASSERT_TRUE(QVR::Test::waitFor([&] { return connection.getQueuedCount() == 3; }));
    EXPECT_EQ(connection.takeText().value_or("-"), "first");
    EXPECT_EQ(connection.takeText().value_or("-"), "second text");
    EXPECT_EQ(connection.takeText().value_or("-"), "dritte \xc3\xa4");
    EXPECT_FALSE(connection.takeText().has_value());

    // The child starts to listen for a reply only after its last text; sending is repeated until
    // sendText reports success.
    ASSERT_TRUE(QVR::Test::waitFor([&] { return connection.sendText("back to you"); }));
    EXPECT_EQ(answer(child), "got back to you");
    child.waitForProcessToFinish(10000);
    EXPECT_EQ(child.getExitCode(), 0u);
}

TEST_F(Ipc, PipeNamesStayInsideThePrivateFolder)
{
    // The folder of a harmless name is the reference. A separator that survived would show here:
    // "a/b" taken literally has the parent folder/a, and "../escape" has folder/.. as its parent.
    const std::string folder = fs::path(cTavrinInterprocessConnection::pipePathFor("x")).parent_path().string();
    for (const char* name : {"../escape", "a/b", "..", ""})
        EXPECT_EQ(fs::path(cTavrinInterprocessConnection::pipePathFor(name)).parent_path().string(), folder) << name;
}

TEST_F(Ipc, HelperWithoutMainFailsAndTriesAgainLater)
{
    const std::string go = fRoot + "/go";
    juce::ChildProcess child;
    QVR::Test::cKillOnExit guard{child};
    ASSERT_TRUE(startChild(child, {"connect-twice", "late pipe", go.c_str()}));
    // Reading this answer first proves that the child's first attempt is over before the pipe is
    // created below.
    EXPECT_EQ(answer(child), "Failed to connect to pipe: late pipe");

    cWindowIpcData ipc(fStore);
    ipc.getOrCreateConnection("late pipe");
    // The child polls for this file, so it may appear only once the pipe exists. Its second
    // attempt uses the same cWindowIpcData, which shows that the earlier failure is not kept.
    std::ofstream(go) << "go";
    EXPECT_EQ(answer(child), "connected");
    child.waitForProcessToFinish(10000);
}

TEST_F(Ipc, SendWithNobodyOnTheOtherEndFails)
{
    cWindowIpcData ipc(fStore);
    EXPECT_FALSE(ipc.getOrCreateConnection("lonely").sendText("anyone?"));
}

TEST_F(Ipc, SharedMemorySeenByBothProcesses)
{
    const std::string name = block("ipc-shared");
    cWindowIpcData ipc(fStore);
    cSharedMemoryData* data = nullptr;
    // The size matches the 20000 bytes that the child's shm-write mode clears and fills.
    uint8_t* bytes = ipc.getOrCreateSharedMemoryData(name, 20000, &data);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(data->readText(), "");
    const std::string file = QVR::OS::cSharedMemoryObject::pathOf(name);
    // The file has exactly the requested size, not one rounded up to whole pages.
    EXPECT_EQ(fs::file_size(file), 20000u);
    EXPECT_EQ(permissionsOf(file), fs::perms::owner_read | fs::perms::owner_write);

    juce::ChildProcess writer;
    QVR::Test::cKillOnExit writerGuard{writer};
    ASSERT_TRUE(startChild(writer, {"shm-write", name.c_str(), "from the helper"}));
    EXPECT_EQ(answer(writer), "written");
    writer.waitForProcessToFinish(10000);
    // The same mapping shows what the other process wrote.
    EXPECT_EQ(ipc.getOrCreateSharedMemoryData(name, 20000), bytes);
    EXPECT_EQ(data->readText(), "from the helper");

    // Ten bytes are the nine characters and the closing zero. The "elper" of the longer earlier
    // text stays behind that zero, so the reader must stop there to answer "from main".
    std::memcpy(bytes, "from main", 10);
    juce::ChildProcess reader;
    QVR::Test::cKillOnExit readerGuard{reader};
    ASSERT_TRUE(startChild(reader, {"shm-read", name.c_str()}));
    EXPECT_EQ(answer(reader), "text:from main");
    reader.waitForProcessToFinish(10000);
}

TEST_F(Ipc, EmptyBlockAskedToReadMapsNothingAndALaterWriterGrowsIt)
{
    const std::string name = block("ipc-empty");
    cWindowIpcData ipc(fStore);
    cSharedMemoryData* data = nullptr;
    // Size 0 asks for reading whatever is there. The new block has no bytes to map, hence the null
    // pointer, but data is still set and is used below.
    EXPECT_EQ(ipc.getOrCreateSharedMemoryData(name, 0, &data), nullptr);
    const std::string file = QVR::OS::cSharedMemoryObject::pathOf(name);
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_FALSE(data->isWritable());

    uint8_t* bytes = ipc.getOrCreateSharedMemoryData(name, 20000);
    ASSERT_NE(bytes, nullptr);
    // The later request changed the same object that data already points to, so the pointer needs
    // no refresh.
    EXPECT_TRUE(data->isWritable());
    EXPECT_EQ(fs::file_size(file), 20000u);
    EXPECT_EQ(data->readText(), "");
    // Touching the last byte shows that the mapping is writable over its whole length.
    bytes[19999] = 'x';
    // A reader's later request keeps the writable mapping.
    EXPECT_EQ(ipc.getOrCreateSharedMemoryData(name, 0), bytes);
}

TEST_F(Ipc, ReadOnlyMappingOfAWrittenBlockIsReopenedForWriting)
{
    const std::string name = block("ipc-readonly");
    {
        // The inner scope ends this object's use of the block, while the block itself stays for
        // the next one to open with its 100 bytes.
        cWindowIpcData other(fStore);
        std::memcpy(other.getOrCreateSharedMemoryData(name, 100), "small", 6);
    }
    cWindowIpcData ipc(fStore);
    cSharedMemoryData* data = nullptr;
    ASSERT_NE(ipc.getOrCreateSharedMemoryData(name, 0, &data), nullptr);
    EXPECT_EQ(data->getMappedSize(), 100u);
    EXPECT_EQ(data->readText(), "small");
    // Asking for 20000 bytes grows the block from 100 and replaces the read-only mapping; the text
    // already in it must survive.
    uint8_t* bytes = ipc.getOrCreateSharedMemoryData(name, 20000);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(data->getMappedSize(), 20000u);
    EXPECT_EQ(data->readText(), "small");
    bytes[19999] = 'x';
}

TEST_F(Ipc, TextWithoutZeroEndsAtTheMapping)
{
    const std::string name = block("ipc-full");
    cWindowIpcData ipc(fStore);
    cSharedMemoryData* data = nullptr;
    uint8_t* bytes = ipc.getOrCreateSharedMemoryData(name, 16, &data);
    // All 16 bytes are filled, so no zero ends the text and only the mapped size can stop
    // readText.
    std::memset(bytes, 'a', 16);
    EXPECT_EQ(data->readText(), std::string(16, 'a'));
}

TEST_F(Ipc, BadBlockNamesAreRefused)
{
    cWindowIpcData ipc(fStore);
    for (const char* name : {"a/b", "", ".."})
        EXPECT_THROW(ipc.getOrCreateSharedMemoryData(name, 20000), std::exception) << name;
    // A refused name must leave no entry behind that a later lookup could find.
    EXPECT_TRUE(ipc.getSharedMemory().empty());
}

namespace
{
    // One frame as the peer writes it: magic, byte count (both little-endian), payload.
    std::string frame(uint32_t iMagic, uint32_t iCount, const std::string& iPayload)
    {
        // iCount is written as given and not compared with the payload, which lets the tests build
        // false frames. A count of 5 becomes the bytes 05 00 00 00.
        std::string bytes;
        for (const uint32_t word : {iMagic, iCount})
            for (int shift = 0; shift < 32; shift += 8)
                bytes += static_cast<char>((word >> shift) & 0xff);
        return bytes + iPayload;
    }

    // Writes the bytes into the pipe's incoming FIFO, as a peer would.
    void writeToPipe(const std::string& iName, const std::string& iBytes)
    {
        // Opening a FIFO for writing blocks until someone has it open for reading, so the
        // connection must exist before this call.
        std::ofstream pipe(cTavrinInterprocessConnection::pipePathFor(iName) + "_in", std::ios::binary);
        pipe << iBytes;
    }
}

// A count read from the pipe is bounded: a frame that announces more than a message may have, or
// one without the magic number, ends the connection at once instead of swallowing what follows;
// a new connection of the name then receives again, empty messages included.
TEST_F(Ipc, ABadFrameDropsTheConnectionAndANewOneReceivesAgain)
{
    const uint32_t kMagic = cTavrinInterprocessConnection::kMagic;
    // 0x7FFFFFF0 is still positive as a signed 32-bit number, so a check for negative counts would
    // miss it. The second case sits right at the limit, and the third is wrong in its magic number
    // only, as its count fits "hello".
    const struct
    {
        const char* fName;
        std::string fBadFrame;
    } cases[] = {
        {"announces 0x7FFFFFF0 bytes", frame(kMagic, 0x7FFFFFF0u, "just a few")},
        {"one byte over the limit", frame(kMagic, cTavrinInterprocessConnection::kMaxPayloadBytes + 1, "")},
        {"no magic number", frame(0x12345678u, 5, "hello")},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.fName);
        const std::string name = uniqueName("bad-frame");
        cWindowIpcData ipc(fStore);
        cTavrinInterprocessConnection& connection = ipc.getOrCreateConnection(name);
        ASSERT_TRUE(connection.isConnected());
        QVR::Test::cCapturedLog log;
        // The valid frame behind the bad one is the probe: a reader that carried on would queue
        // "after" and the count below would not be 0.
        writeToPipe(name, test.fBadFrame + frame(kMagic, 5, "after"));
        EXPECT_TRUE(QVR::Test::waitFor([&] { return !connection.isConnected(); }, 20));
        EXPECT_EQ(connection.getQueuedCount(), 0u);
        EXPECT_TRUE(log.contains("connection dropped")) << log.text();
        EXPECT_FALSE(connection.sendText("anyone?")) << "a dropped connection sends nothing";

        // What the send procedure's retry path does: a new connection of the same name.
        ipc.getConnections().erase(name);
        cTavrinInterprocessConnection& again = ipc.getOrCreateConnection(name);
        writeToPipe(name, frame(kMagic, 0, "") + frame(kMagic, 5, "hello"));
        ASSERT_TRUE(QVR::Test::waitFor([&] { return again.getQueuedCount() == 2; }, 20));
        // An empty message and an empty queue differ here: the first gives "", the second would
        // give "-".
        EXPECT_EQ(again.takeText().value_or("-"), "");
        EXPECT_EQ(again.takeText().value_or("-"), "hello");
        EXPECT_TRUE(again.isConnected());
    }
}

// Disconnecting waits for a reader that is slow to end, longer than the reader was once given
// before it was killed (4 s; a killed reader ended the whole process), and says so in the log; the
// message it was receiving is kept.
TEST_F(Ipc, DisconnectWaitsForAReaderSlowToEndAndNeverKillsIt)
{
    const std::string name = uniqueName("slow-reader");
    cWindowIpcData ipc(fStore);
    cTavrinInterprocessConnection& connection = ipc.getOrCreateConnection(name);
    QVR::Test::cCapturedLog log;
    // The reader is held in the first store write of a received message (its counted log context).
    const int counter = Model::findOrCreateFloat(fStore, "messageReceived", 0.0f, false);
    cHeldWrite held(fStore, counter,
                    [&] { return log.contains("The pipe reader has not ended after 5000 ms, still waiting"); });
    writeToPipe(name, frame(cTavrinInterprocessConnection::kMagic, 5, "hello"));
    // Disconnecting before the reader is inside the held write could let it end quickly, and the
    // awaited log line would never be written.
    ASSERT_TRUE(QVR::Test::waitFor([&] { return held.entered(); }));
    // This call blocks until the reader has ended, so the log line and the queued message can be
    // checked right after it without waiting.
    connection.disconnect();
    EXPECT_TRUE(log.contains("The pipe reader has not ended after 5000 ms, still waiting")) << log.text();
    EXPECT_FALSE(connection.isConnected());
    EXPECT_EQ(connection.takeText().value_or("-"), "hello");
}

TEST_F(Ipc, ATextLongerThanAMessageMayBeIsRefusedBeforeSending)
{
    cWindowIpcData ipc(fStore);
    cTavrinInterprocessConnection& connection = ipc.getOrCreateConnection(uniqueName("long"));
    try
    {
        // One byte over the limit is the shortest text that must be refused. The error is caught
        // by hand because its wording is checked too, which EXPECT_THROW does not do.
        connection.sendText(std::string(cTavrinInterprocessConnection::kMaxPayloadBytes + 1, 'x'));
        ADD_FAILURE() << "no error";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_NE(std::string(error.what()).find("longer than a pipe message may be"), std::string::npos)
            << error.what();
    }
    // Unlike an oversized incoming frame, a refused outgoing text leaves the connection up.
    EXPECT_TRUE(connection.isConnected());
}
