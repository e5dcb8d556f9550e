// Trace scopes indent and brace the lines inside them; log contexts tag them.

#include "platform/common/TraceScope.h"

#include <gtest/gtest.h>

#include <regex>

#include "TestSupport.h"

using QVR::Test::cCapturedLog;

namespace
{
    // The blanks between the level (or last tag) and the text of a line.
    size_t blanksBefore(const std::string& iLine, const std::string& iText)
    {
        const size_t at = iLine.find(iText);
        size_t blanks = 0;
        while (at > blanks && iLine[at - blanks - 1] == ' ')
            ++blanks;
        return blanks;
    }

    struct tFlags
    {
        tFlags(bool iTrace, bool iInfo)
        {
            setTraceEnabled(iTrace);
            setInfoTraceEnabled(iInfo);
        }
        ~tFlags()
        {
            setTraceEnabled(false);
            setInfoTraceEnabled(false);
        }
    };
}

TEST(TraceScope, ActiveScopeWithFlagsOffIndentsSilently)
{
    tFlags flags(false, false);
    cCapturedLog log;
    {
        cTraceScope scope(true, eLogLevel_Debug);
        scope.beginText("cSomething::work");
        logText(eLogLevel_Error, "inside");
    }
    logText(eLogLevel_Error, "outside");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(blanksBefore(lines[0], "inside"), 2u);
    EXPECT_EQ(blanksBefore(lines[1], "outside"), 1u);
}

TEST(TraceScope, InactiveScopeChangesNothing)
{
    tFlags flags(true, false);
    cCapturedLog log;
    {
        cTraceScope scope(false, eLogLevel_Info);
        scope.beginText("never");
        logText(eLogLevel_Error, "inside");
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(blanksBefore(lines[0], "inside"), 1u);
}

TEST(TraceScope, TracedScopeWritesBracesAndDeepensInnerLines)
{
    tFlags flags(false, true);
    cCapturedLog log;
    {
        TRACE_SCOPE_INFO("cOuter::run");
        logText(eLogLevel_Info, "inner");
        {
            cTraceScope nested(true, eLogLevel_Info);
            nested.begin("cInner::step %d", 7);
            logText(eLogLevel_Info, "innermost");
        }
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(blanksBefore(lines[0], "cOuter::run"), 2u);
    EXPECT_EQ(blanksBefore(lines[1], "{"), 2u);
    EXPECT_EQ(blanksBefore(lines[2], "inner"), 3u);
    EXPECT_EQ(blanksBefore(lines[3], "cInner::step 7"), 3u);
    EXPECT_EQ(blanksBefore(lines[5], "innermost"), 4u);
    EXPECT_EQ(blanksBefore(lines[6], "}"), 3u);
    EXPECT_EQ(blanksBefore(lines[7], "}"), 2u);
}

TEST(LogContext, NestedContextsTagLinesInOrder)
{
    cCapturedLog log;
    {
        cLogContext outer("A");
        {
            cLogContext inner("B");
            logText(eLogLevel_Error, "both");
        }
        logText(eLogLevel_Error, "outer only");
    }
    logText(eLogLevel_Error, "none");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[ERROR][A][B] both"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[ERROR][A] outer only"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("[ERROR] none"), std::string::npos) << lines[2];
}

TEST(LogContext, LongNamesAreCutTo31Characters)
{
    cCapturedLog log;
    const std::string name(40, 'n');
    {
        cLogContext context(name.c_str());
        logText(eLogLevel_Error, "x");
    }
    EXPECT_TRUE(log.contains("[" + std::string(31, 'n') + "] x"));
    EXPECT_FALSE(log.contains(std::string(32, 'n')));
}
