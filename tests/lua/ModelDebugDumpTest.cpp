// The Model debug dump, directly and through cpp:modelDebugDump.

#include "LuaTestSupport.h"
#include "platform/common/Alert.h"
#include "platform/common/ModelSecrets.h"
#include "tavrin/globals/ModelDebugDump.h"

#include <sstream>

using namespace LuaTest;
using Lua::LuaValue;

namespace
{
    // Fills a Model store with floats and strings, has writeModelDebugDump turn it into a text
    // file behind the fixture's services, and reads that file back to compare it with what was
    // stored. The file is read anew at each look, so a check sees the latest dump. A store without
    // objects and an alert backend that records its texts supply the cases the connection's own
    // store and a real dialog can't. Secret name patterns, trace flags and the alert backend live
    // outside the fixture, so a test that changes them has to put them back.
    class ModelDebugDump : public cConnectionTest
    {
    protected:
        std::string dump() { return fServices->read("user", kModelDebugDumpPath); }
    };

    // Real stores always hold their two store-wide objects; the dump must also cope with none.
    class cNoObjectsStore : public Model::iStore
    {
    public:
        // No name is found and none can be added, so the object count of 0 stays true whatever a
        // caller does.
        int declare(const char*, int) override { return -1; }
        int find(const char*) override { return -1; }
        int getMaxObjects() override { return 0; }
        int getNumObjects() override { return 0; }
        const char* getName(int) override { return ""; }
        // The per-object calls only have to exist for the class to be instantiable: a loop up to a
        // count of 0 never reaches them.
        int getKind(int) override { return Model::kKindFloat; }
        void setFloat(int, float) override {}
        float getFloatChecked(int) override { return 0.0f; }
        void setString(int, const void*, int) override {}
        void getString(int, std::string& oText) override { oText.clear(); }
        int getStringBytes(int, void*, int) override { return 0; }
        int getStringLength(int) override { return 0; }
        void addListener(const Model::tObserverHandle&, int, int, Model::iObserver*, bool) override {}
        void removeListener(const Model::tObserverHandle&, int, int, Model::iObserver*) override {}
        void enableListener(const Model::tObserverHandle&, int, int, bool, Model::iObserver*) override {}
        int processNotifications(const Model::tObserverHandle&) override { return 0; }
        Model::tObserverHandle createObserverHandle(Model::iObserver*, bool, int) override { return {}; }
        int getNumStores() override { return 1; }
        int getInstanceId() override { return 0; }
        void getFloatInAllStores(int, std::vector<float>&) override {}
        void getStringInAllStores(int, std::vector<std::string>&) override {}
        void setFloatInAllStores(int, float) override {}
        void setStringInAllStores(int, const char*) override {}
        void setMonitorFilters(bool, const std::vector<std::string>*) override {}
        bool setMonitorEnabled(bool) override { return false; }
        bool isMonitored(int) override { return false; }
        int getMonitoredSetCount() override { return 0; }
        int getMonitoredGetCount() override { return 0; }
        void resetMonitoredSetCount() override {}
        void resetMonitoredGetCount() override {}
        std::shared_ptr<Model::iMidiScratchPad> getMidiScratchPad() override { return {}; }
        Model::tNamedValue getNamedValue(const std::string&) override { return nullptr; }
        void setNamedValue(const std::string&, Model::tNamedValue) override {}
    };

    class cRecordingAlert : public QVR::iAlertBackend
    {
    public:
        // setAlertBackend hands back the backend that was active, and the destructor reinstalls
        // it; nested recorders must therefore be destroyed in reverse order. The mute state is
        // reset so that earlier alerts can't keep texts from arriving here.
        cRecordingAlert() : fPrevious(QVR::setAlertBackend(this)) { QVR::resetAlertMutedForTesting(); }
        ~cRecordingAlert() override { QVR::setAlertBackend(fPrevious); }
        bool showOkCancel(const std::string&, const std::string& iText) override
        {
            // Only the second string is kept, and true is returned at once, so the caller goes on
            // without a user.
            fTexts.push_back(iText);
            return true;
        }
        std::vector<std::string> fTexts;
        QVR::iAlertBackend* fPrevious;
    };
}

// Ids count up from 0 without gaps, so line k of the file belongs to object k. The indexing by id
// below rests on that.
TEST_F(ModelDebugDump, OneLinePerObjectInIdOrder)
{
    fStore->setFloat(fGain, 0.5f);
    fStore->setString(fTitle, "a\nb", -1);
    const int longText = fStore->declare("Long", Model::kKindString);
    fStore->setString(longText, std::string(200, 'x').c_str(), -1);
    const int raw = fStore->declare("Raw", Model::kKindString);
    fStore->setString(raw, "c\rd", -1);
    std::vector<int> ids;
    writeModelDebugDump(*fServices, fStore, false, &ids);

    std::istringstream lines(dump());
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);)
        all.push_back(line);
    // A line feed kept inside a value would add a line and shift the ids after it, so the count
    // also proves that the one in Title was dropped. It is an ASSERT because the indexing below
    // needs the full length.
    ASSERT_EQ(all.size(), static_cast<size_t>(fStore->getNumObjects()));
    EXPECT_EQ(all[fGain], "Gain,0.5");
    EXPECT_EQ(all[fTitle], "Title,ab");
    // The 200 characters are cut to 127; the name and the comma don't count towards that limit.
    EXPECT_EQ(all[longText], "Long," + std::string(127, 'x'));
    // A carriage return stays in the value, unlike a line feed: getline splits at line feeds only,
    // so this is still one line.
    EXPECT_EQ(all[raw], "Raw,c\rd");
    std::vector<int> expected(static_cast<size_t>(fStore->getNumObjects()));
    for (size_t k = 0; k < expected.size(); ++k)
        expected[k] = static_cast<int>(k);
    EXPECT_EQ(ids, expected);
    // Each entry is the folder and the path joined by a space. One dump asks for one removal, even
    // when no earlier dump was made in this test.
    EXPECT_EQ(fServices->fRemoved, std::vector<std::string>{"user Settings/model_debug.txt"});
}

// Redaction goes by the object's name, not its value. TextEditorText is hidden while
// TextEditorTextStyle is not, so that default pattern has to match the whole name.
TEST_F(ModelDebugDump, SecretsNeverReachTheFile)
{
    const int token = fStore->declare("UserAuthToken", Model::kKindString);
    fStore->setString(token, "eyJ-secret-token", -1);
    const int password = fStore->declare("loginPassword", Model::kKindString);
    fStore->setString(password, "hunter2", -1);
    const int editor = fStore->declare("TextEditorText", Model::kKindString);
    fStore->setString(editor, "typed secret", -1);
    const int plain = fStore->declare("TextEditorTextStyle", Model::kKindString);
    fStore->setString(plain, "bold", -1);
    writeModelDebugDump(*fServices, fStore, false, nullptr);
    const std::string text = dump();
    // Searching the whole text catches a secret on any line, not just on that of its own object.
    for (const char* secret : {"eyJ-secret-token", "hunter2", "typed secret"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_NE(text.find("UserAuthToken,<redacted>\n"), std::string::npos);
    EXPECT_NE(text.find("TextEditorText,<redacted>\n"), std::string::npos);
    EXPECT_NE(text.find("TextEditorTextStyle,bold\n"), std::string::npos);

    // The list is a setting.
    Model::setSecretNamePatterns({{"Style", false}});
    // The new list replaces the default one instead of adding to it, so loginPassword is no longer
    // covered. With the flag false, Style also matches as part of a longer name.
    writeModelDebugDump(*fServices, fStore, false, nullptr);
    // A failed EXPECT goes on to the line that restores the default patterns; a failed ASSERT
    // would return before it.
    EXPECT_NE(dump().find("hunter2"), std::string::npos);
    EXPECT_NE(dump().find("TextEditorTextStyle,<redacted>\n"), std::string::npos);
    Model::setSecretNamePatterns(Model::getDefaultSecretNamePatterns());
}

TEST_F(ModelDebugDump, ASecretWrittenByAScriptStaysOutOfTheDebugLog)
{
    connect();
    const int token = fStore->declare("SessionToken", Model::kKindString);
    setTraceEnabled(true, false);
    QVR::Test::cCapturedLog log;
    // Two ways of writing are covered: by id, where the name has to be looked up to recognise a
    // secret, and by name. Visible proves that tracing was on; without it the absence checks would
    // also pass on an empty log.
    run("fastModelSet(" + std::to_string(token) + ", 'abc-secret') cpp:create('NewPassword', 'def-secret')"
        "cpp:create('Visible', 'shown')");
    setTraceEnabled(false, false);
    EXPECT_FALSE(log.contains("abc-secret"));
    EXPECT_FALSE(log.contains("def-secret"));
    EXPECT_TRUE(log.contains("fastModelSet(SessionToken): <redacted>"));
    EXPECT_TRUE(log.contains("lua model->set(Visible) : shown"));
}

// Without force, a store with no objects leaves an earlier dump alone, neither removed nor
// rewritten. With force, an empty file takes its place.
TEST_F(ModelDebugDump, AnEmptyStoreWritesOnlyWhenForced)
{
    auto none = std::make_shared<cNoObjectsStore>();
    fServices->write("user", kModelDebugDumpPath, "old");
    writeModelDebugDump(*fServices, none, false, nullptr);
    EXPECT_EQ(dump(), "old");
    EXPECT_TRUE(fServices->fRemoved.empty());
    writeModelDebugDump(*fServices, none, true, nullptr);
    // An empty text alone would not prove that a file was written, so its existence is asked for
    // separately.
    EXPECT_TRUE(fServices->exists("user", kModelDebugDumpPath));
    EXPECT_EQ(dump(), "");
}

TEST_F(ModelDebugDump, AFailedSaveShowsAnAlertAndAFailedRemovalDoesNotStopTheDump)
{
    cRecordingAlert alerts;
    fServices->fFailRemoves = true;
    writeModelDebugDump(*fServices, fStore, false, nullptr);
    EXPECT_TRUE(fServices->exists("user", kModelDebugDumpPath));
    EXPECT_TRUE(alerts.fTexts.empty());

    fServices->fFailSaves = true;
    // The exception must not leave writeModelDebugDump; it becomes exactly one alert that carries
    // the exception's message.
    writeModelDebugDump(*fServices, fStore, false, nullptr);
    ASSERT_EQ(alerts.fTexts.size(), 1u);
    EXPECT_NE(alerts.fTexts[0].find("modelDebug() exception: disk full"), std::string::npos) << alerts.fTexts[0];
}

TEST_F(ModelDebugDump, TheScriptMethodDumpsEveryObject)
{
    run("cpp:create('FromScript', 'x') cpp:modelDebugDump('ignored')");
    std::istringstream lines(dump());
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        ++count;
    // One line per object makes the line count comparable with the object count, which includes
    // the object the script has just created.
    EXPECT_EQ(LuaValue(count), first("return cpp:getModelObjectCount()"));
}
