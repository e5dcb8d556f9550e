// Log line layout, sinks and the start-up buffer.

#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

using QVR::Test::cCapturedLog;

// A message is split at its line breaks and empty segments are dropped, so text made of breaks
// alone leaves no line at all.
TEST(LogWriter, EmptyAndBreakOnlyMessagesWriteNothing)
{
    cCapturedLog log;
    logPrintf(eLogLevel_Error, "%s", "");
    logPrintf(eLogLevel_Error, "\r\n");
    logPrintf(eLogLevel_Error, "\r\r\n\n");
    EXPECT_TRUE(log.lines().empty());
}

TEST(LogWriter, LineLayoutByLevel)
{
    struct tCase
    {
        unsigned fLevel;
        const char* fText;
        const char* fPattern;
    };
    // INFO is followed by two spaces where the five-letter levels have one, which keeps the
    // message texts in the same column.
    const tCase cases[] = {
        {eLogLevel_Error, "boom", R"(^\d\d:\d\d:\d\d\.\d{3} \[Thread\(\d+\)\]\[ERROR\] boom\r\n$)"},
        {eLogLevel_Info, "note", R"(^\d\d:\d\d:\d\d\.\d{3} \[Thread\(\d+\)\]\[INFO\]  note\r\n$)"},
        {eLogLevel_Debug, "detail", R"(^\d\d:\d\d:\d\d\.\d{3} \[Thread\(\d+\)\]\[DEBUG\] detail\r\n$)"},
    };
    for (const tCase& c : cases)
    {
        cCapturedLog log;
        logText(c.fLevel, c.fText);
        ASSERT_EQ(log.lines().size(), 1u) << c.fText;
        EXPECT_TRUE(std::regex_match(log.lines()[0], std::regex(c.fPattern))) << log.lines()[0];
    }
}

TEST(LogWriter, MultiLineMessageGivesOnePrefixedLinePerSegment)
{
    cCapturedLog log;
    logPrintf(eLogLevel_Info, "a\r\n\r\nb");
    // Two lines and not three: the empty segment between the two breaks is dropped.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_TRUE(std::regex_search(log.lines()[0], std::regex(R"(\[INFO\]  a\r\n$)")));
    EXPECT_TRUE(std::regex_search(log.lines()[1], std::regex(R"(\[INFO\]  b\r\n$)")));
}

TEST(LogWriter, LongMessageIsCutToTheLineBuffer)
{
    cCapturedLog log;
    const std::string text(10000, 'x');
    logText(eLogLevel_Error, text.c_str());
    ASSERT_EQ(log.lines().size(), 1u);
    // The limit of 8189 characters covers the time, thread and level prefix as well as the text,
    // so fewer than 8189 of the x's remain. The line break is added after the cut and is not lost
    // to it.
    EXPECT_EQ(log.lines()[0].size(), 8189u + 2u);
    EXPECT_EQ(log.lines()[0].substr(log.lines()[0].size() - 3), "x\r\n");
}

TEST(LogWriter, LevelOutOfRangeThrows)
{
    EXPECT_THROW(logText(3, "never"), std::out_of_range);
    // The lock was released by the unwinding: later lines still get written.
    cCapturedLog log;
    logText(eLogLevel_Error, "after");
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(LogWriter, ThreadNumbersAreStablePerThread)
{
    cCapturedLog log;
    logText(eLogLevel_Error, "main");
    std::thread other([] { logText(eLogLevel_Error, "other"); });
    // Joined before the next message, so the order of the three lines is fixed and they can be
    // checked by index.
    other.join();
    logText(eLogLevel_Error, "main again");
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::regex number(R"(\[Thread\((\d+)\)\])");
    std::smatch m0, m1, m2;
    ASSERT_TRUE(std::regex_search(lines[0], m0, number));
    ASSERT_TRUE(std::regex_search(lines[1], m1, number));
    ASSERT_TRUE(std::regex_search(lines[2], m2, number));
    // Group 1 is the bare number. The main thread keeps its number although another thread has
    // been given one in between.
    EXPECT_EQ(m0.str(1), m2.str(1));
    EXPECT_NE(m0.str(1), m1.str(1));
}

TEST(LogWriter, GetLogFilePathInsertsTheSuffix)
{
    cCapturedLog log;
    setLogPath("");
    // Without a log path there is no file to derive a name from, so the suffix is not returned on
    // its own.
    EXPECT_EQ(getLogFilePath("Curl"), "");
    const std::string dir = QVR::Test::makeTempDir();
    setLogPath(dir + "/App Log.txt");
    EXPECT_EQ(getLogFilePath(""), dir + "/App Log.txt");
    // With a name ending in "Log.txt" the suffix goes in front of that ending; a name of another
    // form, as below, gets a space and the suffix at its very end.
    EXPECT_EQ(getLogFilePath("Curl"), dir + "/App Curl Log.txt");
    setLogPath(dir + "/odd.log");
    EXPECT_EQ(getLogFilePath("Curl"), dir + "/odd.log Curl");
    closeLogFile();
}

TEST(LogWriter, FileGetsEveryLineAndIsAppendedToPerPath)
{
    const std::string dir = QVR::Test::makeTempDir();
    const std::string path = dir + "/deep/er/App Log.txt";  // missing folders are created
    setLogPath(path);
    logText(eLogLevel_Error, "first");
    logText(eLogLevel_Error, "second");
    closeLogFile();
    const std::string content = QVR::Test::readWholeFile(path);
    EXPECT_NE(content.find("first\r\n"), std::string::npos);
    EXPECT_LT(content.find("first"), content.find("second"));
    // Opening the same path a second time must append: "first" and "second" are looked for again
    // after "third" has been written.
    setLogPath(path);
    logText(eLogLevel_Error, "third");
    closeLogFile();
    const std::string again = QVR::Test::readWholeFile(path);
    // Two processes started in the same second share their log's name: what the other wrote stays,
    // and each line lands whole after it.
    EXPECT_LT(again.find("second\r\n"), again.find("third\r\n"));
    EXPECT_NE(again.find("first\r\n"), std::string::npos);
}

// Another process writing the same file meanwhile: every line of both stays whole.
TEST(LogWriter, LinesStayWholeBesideAnotherWriterOfTheFile)
{
    const std::string dir = QVR::Test::makeTempDir();
    const std::string path = dir + "/Shared Log.txt";
    setLogPath(path);
    logText(eLogLevel_Error, "ours 0");
    // A second handle on the file the log already has open. Append mode puts its writes at the
    // current end of the file, wherever our last line has moved it.
    FILE* other = std::fopen(path.c_str(), "ab");
    ASSERT_NE(other, nullptr);
    for (int i = 1; i <= 200; ++i)
    {
        std::fprintf(other, "theirs %d\r\n", i);
        // Flushed in each round so that the line reaches the file between two of ours, instead of
        // waiting in the stdio buffer and going out in a block with others.
        std::fflush(other);
        logPrintf(eLogLevel_Error, "ours %d", i);
    }
    std::fclose(other);
    closeLogFile();
    const std::string content = QVR::Test::readWholeFile(path);
    for (int i = 1; i <= 200; ++i)
    {
        // The line break is part of the search, so "theirs 1" is not satisfied by "theirs 10".
        EXPECT_NE(content.find("theirs " + std::to_string(i) + "\r\n"), std::string::npos) << i;
        EXPECT_NE(content.find(" ours " + std::to_string(i) + "\r\n"), std::string::npos) << i;
    }
}

// Run alone (its own process): the banner goes out once per process, before the first line.
TEST(LogWriter, StartupBufferFlushedIntoFile)
{
    if (!QVR::Test::runningAlone())
        GTEST_SKIP() << "needs a process of its own";
    // No path is set yet, so these two lines wait in memory until setLogPath gives them a file.
    logText(eLogLevel_Error, "early one");
    logText(eLogLevel_Error, "early two");
    const std::string dir = QVR::Test::makeTempDir();
    setLogPath(dir + "/App Log.txt");
    logText(eLogLevel_Error, "after path");
    closeLogFile();
    std::istringstream in(QVR::Test::readWholeFile(dir + "/App Log.txt"));
    std::vector<std::string> lines;
    // std::getline removes the "\n" but leaves the "\r"; putting the "\n" back lets the patterns
    // check the full line ending.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    // Two banner lines, two buffered lines and the one written after the path was set. The banner
    // stands first although the early messages were logged before there was a file.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^\d\d:\d\d:\d\d\.\d{3} \[Thread\(\d+\)\]\[INFO\]  Built on .*\r\n$)")));
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(^\d\d:\d\d:\d\d\.\d{3} \[Thread\(\d+\)\]\[INFO\]  Linux\r\n$)")));
    EXPECT_NE(lines[2].find("early one"), std::string::npos);
    EXPECT_NE(lines[3].find("early two"), std::string::npos);
    EXPECT_NE(lines[4].find("after path"), std::string::npos);
}

TEST(LogWriter, StartupBufferOverflowEndsWithMarker)
{
    if (!QVR::Test::runningAlone())
        GTEST_SKIP() << "needs a process of its own";
    const std::string chunk(1000, 'y');
    // 1200 messages of 1000 characters make 1200000 even without their prefixes, more than the
    // 1048576 bytes the buffer takes.
    for (int i = 0; i < 1200; ++i)
        logText(eLogLevel_Error, chunk.c_str());
    const std::string dir = QVR::Test::makeTempDir();
    setLogPath(dir + "/App Log.txt");
    logText(eLogLevel_Error, "after path");
    closeLogFile();
    const std::string content = QVR::Test::readWholeFile(dir + "/App Log.txt");
    // Begins with a line break of its own, which ends whatever line was cut off in front of it.
    const std::string marker = "\r\nTrace buffer full!!\r\n";
    ASSERT_GT(content.size(), 1048576u);
    // The marker lies inside the buffer's size and not behind it: its 23 characters fill offsets
    // 1048553 to 1048575.
    EXPECT_EQ(content.substr(1048576 - marker.size(), marker.size()), marker);
    // Searching from the end of the buffered part shows that a full buffer does not stop later
    // lines from reaching the file.
    EXPECT_NE(content.find("after path", 1048576), std::string::npos);
}
