// Plug-chain tables: what a valid table builds and the message of each damaged one.

#include "PlugChainTestSupport.h"

#include "platform/audio/plugs/BiQuadPlug.h"
#include "platform/audio/plugs/OnePolePlug.h"
#include "platform/common/Exceptions.h"

#include <gtest/gtest.h>

using PlugTest::cChainContext;

namespace
{
    // Feeds tab-separated tables to scAEPlugChain::Create and checks either the exact text of the
    // format exception or the plugs, bindings and listeners that result. failure() turns a
    // rejected table into its message, so that damaged tables compare as plain strings; another
    // exception type would pass straight through it. Tests of valid tables go through
    // cChainContext, whose make() puts the header row in front and whose set() writes a Model
    // value and then delivers the queued notifications. Each test keeps one context for its
    // chains, so Model values declared by one chain are still there for the next.
    std::string failure(const std::string& iText, cChainContext& ioContext)
    {
        try
        {
            scAEPlugChain::Create(L"proc", iText, true, "P_", ioContext.fModel, ioContext.fHandle, true, true);
        }
        catch (const xQZFormatException& e)
        {
            return e.what();
        }
        return "(no error)";
    }
}

TEST(PlugChainFile, ErrorTexts)
{
    cChainContext context;
    context.set("Global", 0.0f);
    // The header is row 1, so the first data row is reported as row 2. It titles three columns
    // only, yet min, max, scale and curve are still read, as columns 4 to 7.
    const std::string h = "plug\tparam\tvalue\n";
    const std::string p = "Invalid plug-chain file: proc ";
    struct cCase
    {
        std::string rows;
        std::string reason;
    };
    // Rows and columns count from 1. Faults that concern min and max together, such as a zero
    // bound on a log scale, name the row alone. Blank lines, notes and block comments build
    // nothing but still count as rows: one blank line and two notes after the header put the lp12
    // row at 5.
    const cCase cases[] = {
        {"\tfreq\t100", "(missing plug column) (row 2, column 1)"},
        {"lp12", "(missing param column) (row 2, column 2)"},
        {"lp12\tfreq", "(missing value column) (row 2, column 3)"},
        {"lp12\tfreq\t100\tx", "(invalid min value) (row 2, column 4)"},
        {"lp12\tfreq\t100\t20\t2e4x", "(invalid max value) (row 2, column 5)"},
        {"lp12\tfreq\tcut\t\t20000\tlog", "(log scale min or max cannot be 0) (row 2)"},
        {"lp12\tfreq\tcut\t-20\t20000\tlogcut", "(log scale min and max must have same sign) (row 2)"},
        {"lp12\tfreq\tcut\t0\t5\tplog", "(plog scale min or max cannot be 0) (row 2)"},
        {"lp12\tfreq\tcut\t-1\t5\tplog", "(plog scale min and max must have same sign) (row 2)"},
        {"lp12\tfreq\tcut\t20\t20000\tsym", "(expected curve value) (row 2, column 7)"},
        {"lp12\tfreq\tcut\t20\t20000\tLog", "(unknown scale) (row 2, column 6)"},
        {"lp24\tfreq\t100", "(cannot find plug: lp24) (row 2, column 1)"},
        {"-\tfreq\t100", "(missing first plug-name) (row 2, column 1)"},
        {"satLimit\t<0\tmeter\t\t\tsqr", "(scale on feedback not supported) (row 2, column 6)"},
        {"satLimit\t<1\tmeter", "(invalid feedback number: <1) (row 2, column 2)"},
        {"satLimit\t<0\t^NoSuchMeter", "('^' feedback not a global feedback: NoSuchMeter) (row 2, column 2)"},
        {"lp12\tfreq\t1000\n-\tfrq\t100", "(unknown param: frq) (row 3, column 2)"},
        {"lp12\tfreq\t25000", "(constant value out of range: 25000.000000) (row 2, column 3)"},
        {"lp12\tfreq\t^NoSuchParam", "('^' parameter not a global parameter: NoSuchParam) (row 2, column 4)"},
        // Further shapes of the same reasons.
        {"satLimit\t<x\tmeter", "(invalid feedback number: <x) (row 2, column 2)"},
        {"satLimit\t<-1\tmeter", "(invalid feedback number: <-1) (row 2, column 2)"},
        {"lp12\t3\t1", "(unknown param: 3) (row 2, column 2)"},
        {"lp12\tdb\t1", "(unknown param: db) (row 2, column 2)"},
        {"lp12\t1\t20000", "(constant value out of range: 20000.000000) (row 2, column 3)"},
        {"lp12\tfreq\t19.99", "(constant value out of range: 19.990000) (row 2, column 3)"},
        {"\n; note\n// note\nlp12\tfreq\t5", "(constant value out of range: 5.000000) (row 5, column 3)"},
        {"/*\nlp12\tfrq\t1\n*/\nlp24\tfreq\t1", "(cannot find plug: lp24) (row 5, column 1)"},
        // The first fault of a row is reported: the scale before the plug, the plug before the param.
        {"lp24\tfrq\t1\t\t\tcube2", "(unknown scale) (row 2, column 6)"},
        {"lp24\tfrq\t1", "(cannot find plug: lp24) (row 2, column 1)"},
    };
    // The cases share one context, so a case that needs a name to be absent must use one that no
    // earlier case declares.
    for (const cCase& c : cases)
        EXPECT_EQ(failure(h + c.rows + "\n", context), p + c.reason) << c.rows;
    // The example of a damaged chain in a block's table.
    EXPECT_EQ(failure("plug\tparam\tvalue\nlp12\tfreq\t1000\n-\tfrq\t100", context),
              "Invalid plug-chain file: proc (unknown param: frq) (row 3, column 2)");
}

TEST(PlugChainFile, ValidTablesBuildTheirPlugs)
{
    cChainContext context;
    EXPECT_EQ(context.make("")->getNumPlugs(), 0);
    EXPECT_EQ(scAEPlugChain::Create(L"proc", "lp12\tfreq\t100", true, "P_", context.fModel, context.fHandle, true,
                                    true)
                  ->getNumPlugs(),
              0)
        << "the first row is the header, whatever it holds";

    // A '-' row adds to the plug named above it, and the blank line and the note do not end that
    // plug. "lp12 0 1000" addresses the parameter by index, 0 being freq. The plug names lp12,
    // bpPeak, lp12 and hp12 therefore give four plugs with indices 0 to 3.
    const auto chain = context.make("lp12\tfreq\t20\n-\tq\t0.5\n\n; gap\nbpPeak\tfreq\t20000\n-\tdb\t-6\n"
                                    "lp12\t0\t1000\n-\t[enabled]\t1\nhp12\tfreq\t100\n-\t[enabled]\t0\n");
    ASSERT_EQ(chain->getNumPlugs(), 4);
    auto* low = dynamic_cast<cAEBiQuadPlug*>(chain->getPlug(0).get());
    // Both ends of the frequency range are accepted here, 20 in this plug and 20000 in the peak
    // filter, whereas ErrorTexts has 19.99 and 25000 rejected.
    EXPECT_EQ(low->getFrequency(), 20.0f);
    EXPECT_EQ(low->getQ(), 0.5f);
    auto* peak = dynamic_cast<cAEBiQuadPlug*>(chain->getPlug(1).get());
    EXPECT_EQ(peak->getType(), cAEBiQuadPlug::eType_Peak);
    EXPECT_EQ(peak->getGain(), -6.0f);
    EXPECT_EQ(dynamic_cast<cAEBiQuadPlug*>(chain->getPlug(2).get())->getFrequency(), 1000.0f);
    EXPECT_EQ(chain->getDisableCount(2), 0);
    EXPECT_EQ(chain->getDisableCount(3), 1) << "a constant vote switches the plug off for good";
    // Every value in this table is a constant, so there is no Model value to listen to.
    EXPECT_EQ(chain->getNumListeners(), 0u);
    // lp12 handles both channels itself, so the right side gets the same object and no second one.
    EXPECT_EQ(chain->getRightPlug(0), chain->getPlug(0));

    // A mono plug gets a right-channel twin in a stereo chain only.
    const auto stereo = context.make("lp6\tfreq\t1000\n");
    EXPECT_NE(stereo->getRightPlug(0), stereo->getPlug(0));
    EXPECT_EQ(dynamic_cast<cAELHP6Plug*>(stereo->getRightPlug(0).get())->getFrequency(), 1000.0f);
    const auto mono = context.make("lp6\tfreq\t1000\n", false);
    EXPECT_EQ(mono->getRightPlug(0), mono->getPlug(0));
}

TEST(PlugChainFile, ModelBindingsNamesAndListeners)
{
    cChainContext context;
    // Both values are set before the chain exists, since the test wants Create to apply what the
    // Model already holds without waiting for a notification.
    context.set("P_cut", 0.5f);
    context.set("Tempo", 0.25f);
    // P_cut at 0.5 gives 20 * 1000^0.5 = 632.456 on the log row and 0.5 + 0.5 * 1.5 = 1.25 on the
    // linear q row. Tempo at 0.25 gives -12 + 0.25 * 24 = -6. The name in parentheses resolves to
    // the same P_cut as the plain one.
    const auto chain = context.make("lp12\tfreq\tcut\t20\t20000\tlog\n-\tq\t(cut)\t0.5\t2\n"
                                    "bpPeak\tdb\t^Tempo\t-12\t12\nsatLimit\t<0\tmeterOut\t-24\t0\n"
                                    "satLimit\t<0\t^Tempo\n-\tthreshold\tnewValue\n");
    auto* low = dynamic_cast<cAEBiQuadPlug*>(chain->getPlug(0).get());
    EXPECT_NEAR(low->getFrequency(), 632.456f, 0.01f) << "the current value is applied at once";
    EXPECT_FLOAT_EQ(low->getQ(), 1.25f);
    EXPECT_FLOAT_EQ(dynamic_cast<cAEBiQuadPlug*>(chain->getPlug(1).get())->getGain(), -6.0f);
    // Listeners are counted per value and not per row, so the two P_cut rows share one. The
    // feedback target meterOut adds none, because the chain writes to it instead of following it.
    EXPECT_EQ(chain->getNumListeners(), 3u) << "one per Model value: P_cut, Tempo, P_newValue";
    EXPECT_EQ(chain->getBindings().count(context.id("P_cut")), 2u);
    EXPECT_NE(context.id("P_newValue"), -1) << "declared when absent";
    EXPECT_EQ(context.id("P_Tempo"), -1) << "a '^' name is not prefixed";
    EXPECT_NE(context.id("P_meterOut.AudioToGui"), -1);
    EXPECT_NE(context.id("P_cut.meta"), -1);
    EXPECT_NE(context.id("Set_P"), -1);
    EXPECT_EQ(chain->GetNumFeedbacks(), 2);

    // Both rows on P_cut follow it.
    EXPECT_EQ(context.set("P_cut", 1.0f), 1);
    EXPECT_NEAR(low->getFrequency(), 20000.0f, 0.5f);
    EXPECT_FLOAT_EQ(low->getQ(), 2.0f);
}

TEST(PlugChainFile, FailedOrDestroyedChainLeavesNoListener)
{
    cChainContext context;
    context.set("P_cut", 0.5f);
    // Stays empty if nothing is thrown, and the comparison below then fails.
    std::string message;
    try
    {
        // The first two rows bind P_cut and P_cut2 before lp24 is refused in row 4, so the failure
        // comes when registrations already exist and have to be undone.
        context.make("lp12\tfreq\tcut\t20\t20000\tlog\nlp12\tfreq\tcut2\t20\t20000\tlog\nlp24\tfreq\t1\n");
    }
    catch (const xQZFormatException& e)
    {
        message = e.what();
    }
    EXPECT_EQ(message, "Invalid plug-chain file: proc (cannot find plug: lp24) (row 4, column 1)");
    EXPECT_NE(context.id("P_cut2"), -1) << "Model values of earlier rows stay";
    EXPECT_EQ(context.set("P_cut", 0.75f), 0) << "no registration outlived the failed chain";
    EXPECT_EQ(context.set("P_cut2", 0.75f), 0);

    {
        // The counterpart with a live chain: the same write now delivers one notification, which
        // shows that the zeros around it mean a missing listener and not a dead queue. The inner
        // scope destroys the chain before the last write.
        const auto chain = context.make("lp12\tfreq\tcut\t20\t20000\tlog\n");
        EXPECT_EQ(context.set("P_cut", 0.25f), 1);
    }
    EXPECT_EQ(context.set("P_cut", 0.5f), 0);
}
