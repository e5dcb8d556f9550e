// The plug-in state from scripts: tables of texts in and out, presets from a local file and from a
// server on 127.0.0.1, the upload with its form-encoded body, and the dump in the user domain.

#include "ProcsTestSupport.h"

#include "platform/common/ModelUtils.h"
#include "tavrin/gui/web/WebServices.h"

using namespace ProcsTest;
using QVR::Test::cLocalHttpServer;

namespace
{
    class StateProcs : public cProcsTest
    {
    protected:
        void SetUp() override
        {
            cProcsTest::SetUp();
            Model::findOrCreateString(fStore, "StateProductName", "Synth One", false);
            Model::findOrCreateString(fStore, "StateIncompatibleReason", "", false);
            Model::findOrCreateString(fStore, "UnrecognizedStateParams", "", false);
            Model::findOrCreateFloat(fStore, "SetStateCounter", 0.0f, false);
            Model::findOrCreateFloat(fStore, "Gain", 0.1f, false);
            Model::findOrCreateString(fStore, "Preset", "init", false);
            Model::findOrCreateString(fStore, "Note", "none", false);
            for (const char* name : {"StateProductName", "Gain", "Preset", "Note"})
                Model::addToParamSet(fStore, "State", name);
            Model::findOrCreateFloat(fStore, "Pan", 0.25f, false);
            Model::addToParamSet(fStore, "Mix", "Pan");
        }
        void TearDown() override
        {
            QVR::GUI::setWebServiceSettings({});
            cProcsTest::TearDown();
        }

        void setText(const char* iName, const std::string& iText)
        {
            fStore->setString(fStore->find(iName), iText.data(), static_cast<int>(iText.size()));
        }

        cLocalHttpServer fServer;
    };
}

TEST_F(StateProcs, StateTablesInAndOut)
{
    EXPECT_EQ(text("local s = cpp:proc('getState') return s.Gain .. '|' .. s.Preset .. '|' .. s.StateProductName"),
              "0.100000001|init|Synth One");
    EXPECT_EQ(text("local a, b = cpp:proc('getState'), cpp:proc('getState', 'Set_State') local n = 0 "
                   "for k, v in pairs(a) do n = n + 1 if b[k] ~= v then return k end end return n"),
              "4");
    EXPECT_EQ(text("return cpp:proc('getState', 'Set_Mix').Pan"), "0.25");

    // Values must be texts: a number is refused before anything is restored.
    EXPECT_NE(procError("'setState', {StateProductName = 'Synth One', Gain = 0.5}").find("'string' was expected"),
              std::string::npos);
    EXPECT_FLOAT_EQ(floatOf("Gain"), 0.1f);
    EXPECT_EQ(floatOf("SetStateCounter"), 0.0f);

    EXPECT_EQ(procError("'setState', {StateProductName = 'Synth One', Gain = '0.5', Preset = 'lead'}"), "(no error)");
    EXPECT_FLOAT_EQ(floatOf("Gain"), 0.5f);
    EXPECT_EQ(stringOf("Preset"), "lead");
    EXPECT_EQ(floatOf("SetStateCounter"), 1.0f);
    EXPECT_EQ(procError("'setState', {StateProductName = 'Synth One', Pan = '0.75'}, 'Set_Mix'"), "(no error)");
    EXPECT_FLOAT_EQ(floatOf("Pan"), 0.75f);
}

TEST_F(StateProcs, PresetsFromAFileAndAServer)
{
    // Quoted cells keep their commas, a lone name gets an empty value, the later line of a name wins.
    const std::string preset = "StateProductName,Synth One\r\nPreset,\"warm, wide\"\nGain,0.5\nGain,0.75\nNote\n";
    const std::string folder = domainFolder("user") + "my presets/";
    writeFile(folder + "pad+1.csv", preset);
    EXPECT_EQ(procError("'loadPreset', " + luaQuoted("file://" + folder + "pad+1.csv")), "(no error)");
    EXPECT_EQ(stringOf("Preset"), "warm, wide");
    EXPECT_FLOAT_EQ(floatOf("Gain"), 0.75f);
    EXPECT_EQ(stringOf("Note"), "");

    fServer.addFile("lead.csv", "StateProductName,Synth One\nPreset,lead\n");
    EXPECT_EQ(procError("'loadPreset', " + luaQuoted(fServer.url("/files/lead.csv"))), "(no error)");
    EXPECT_EQ(stringOf("Preset"), "lead");
    ASSERT_EQ(fServer.requestsTo("/files/lead.csv").size(), 1u);
    EXPECT_EQ(fServer.requestsTo("/files/lead.csv")[0].fMethod, "POST");

    // Nothing readable: the empty state is refused by the product check, and no error is raised.
    const float counter = floatOf("SetStateCounter");
    EXPECT_EQ(procError("'loadPreset', " + luaQuoted(fServer.url("/status/404"))), "(no error)");
    EXPECT_EQ(procError("'loadPreset', " + luaQuoted("file://" + folder + "missing.csv")), "(no error)");
    EXPECT_EQ(floatOf("SetStateCounter"), counter);
    EXPECT_EQ(stringOf("Preset"), "lead");
}

TEST_F(StateProcs, SavePresetEncodesBody)
{
    // Without a server nothing is sent.
    EXPECT_EQ(procError("'savePreset'"), "(no error)");
    EXPECT_TRUE(fServer.requests().empty());

    QVR::GUI::setWebServiceSettings({"127.0.0.1:" + std::to_string(fServer.port()), ""});
    setText("Preset", "a&b=c+d%");
    // "PresetTypeName" not declared: an empty type.
    EXPECT_EQ(procError("'savePreset'"), "(no error)");
    Model::findOrCreateString(fStore, "PresetTypeName", "kit & co", false);
    EXPECT_EQ(procError("'savePreset'"), "(no error)");  // the server's 404 is no error

    const auto sent = fServer.requestsTo("/sw-web-test/index.php");
    ASSERT_EQ(sent.size(), 2u);
    const std::string lines =
        "Gain,\"0.100000001\"\nNote,\"none\"\nPreset,\"a&b=c+d%\"\nStateProductName,\"Synth One\"\n";
    const auto first = QVR::Test::decodeForm(sent[0].fBody);
    EXPECT_EQ(first, (std::map<std::string, std::string>{{"resourcetype", ""}, {"data", lines}}));
    const auto second = QVR::Test::decodeForm(sent[1].fBody);
    EXPECT_EQ(second, (std::map<std::string, std::string>{{"resourcetype", "kit & co"}, {"data", lines}}));
    EXPECT_EQ(sent[1].fMethod, "POST");
    EXPECT_EQ(sent[1].header("content-type"), "application/x-www-form-urlencoded");
}

TEST_F(StateProcs, DumpWritesOneLinePerEntry)
{
    setText("Preset", "two\"words");
    EXPECT_EQ(procError("'dumpState'"), "(no error)");
    EXPECT_EQ(readFile(domainFolder("user") + "Settings/StateDump.txt"),
              "Gain = \"0.100000001\"\nNote = \"none\"\nPreset = \"two\"words\"\nStateProductName = \"Synth One\"\n");
    Model::findOrCreateString(fStore, "Extra", "x", false);
    Model::addToParamSet(fStore, "State", "Extra");
    EXPECT_EQ(procError("'dumpState'"), "(no error)");
    EXPECT_EQ(readFile(domainFolder("user") + "Settings/StateDump.txt").rfind("Extra = \"x\"\nGain", 0), 0u);
}
