// Model value procedures and the application's small services, each a script line and what it
// returns or the error it raises.

#include "ProcsTestSupport.h"

#include "platform/common/ModelMeta.h"
#include "tavrin/resources/ApplicationShell.h"
#include "tavrin/resources/ResourceIdentity.h"

#include <atomic>
#include <functional>
#include <regex>

using namespace ProcsTest;

namespace
{
    class ValueProcs : public cProcsTest
    {
    };

    struct tCase
    {
        const char* fCode;      // a chunk; its first result is compared as text
        std::string fExpected;  // with a leading "!": the error must contain the rest
    };

    void runCases(const std::function<std::string(const std::string&)>& iText, const std::vector<tCase>& iCases)
    {
        for (const tCase& test : iCases)
        {
            SCOPED_TRACE(test.fCode);
            const std::string got = iText(std::string("local ok, r = pcall(function() ") + test.fCode +
                                                   " end) if ok then return r end return '!' .. tostring(r)");
            if (!test.fExpected.empty() && test.fExpected[0] == '!')
                EXPECT_NE(got.find(test.fExpected.substr(1)), std::string::npos) << got;
            else
                EXPECT_EQ(got, test.fExpected);
        }
    }

    std::atomic<int> gQuitCode{-100};
    void recordQuit(int32_t iCode) { gQuitCode = iCode; }
}

TEST_F(ValueProcs, ModelValues)
{
    Model::findOrCreateFloat(fStore, "F", 2.5f, false);
    Model::findOrCreateFloat(fStore, "Big", 0.0f, false);
    Model::findOrCreateFloat(fStore, "BigHigh", 0.0f, false);
    Model::findOrCreateFloat(fStore, "Lonely", 0.0f, false);
    runCases([this](const std::string& iCode) { return text(iCode); },
             {
                 {"return cpp:proc('create', 'F', {})", "!proc create: unsupported type"},
                 {"cpp:proc('create', 'F', 'text') return cpp:proc('get', 'F')", "2.5"},
                 {"cpp:proc('create', 'NewS', 'abc') return cpp:proc('get', 'NewS')", "abc"},
                 {"cpp:proc('create', 'NewB', true) return cpp:proc('get', 'NewB')", "1"},
                 {"cpp:proc('create', 'NewN', 7.25) return cpp:proc('get', 'NewN')", "7.25"},
                 {"return cpp:proc('get', 'Nobody')", "!proc get: model name does not exist: Nobody"},
                 {"return cpp:proc('set', 'Nobody', 1)", "!proc set: model name does not exist: Nobody"},
                 {"return cpp:proc('set', 'F', {})", "!proc set: unsupported type"},
                 {"cpp:proc('set', 'F', true) return cpp:proc('get', 'F')", "1"},
                 {"cpp:proc('set', 'F', false) return cpp:proc('get', 'F')", "0"},
                 {"cpp:proc('set', 'F', 'now text') return cpp:proc('get', 'F')", "now text"},
                 {"cpp:proc('setInt', 'Big', 281474976710655) return cpp:proc('getInt', 'Big')", "281474976710655"},
                 {"cpp:proc('setInt', 'Big', 281474976710655) return cpp:proc('get', 'BigHigh')", "16777215"},
                 {"cpp:proc('setInt', 'Big', 5.9) return cpp:proc('getInt', 'Big')", "5"},
                 {"cpp:proc('setInt', 'Big', 16777216 * 3 + 4) return cpp:proc('get', 'BigHigh')", "3"},
                 {"return cpp:proc('setInt', 'Big', 281474976710656)", "!setInt: value too big"},
                 {"return cpp:proc('setInt', 'Big', -1)", "!setInt: value too big"},
                 {"cpp:proc('setInt', 'Big', 12) pcall(cpp.proc, cpp, 'setInt', 'Big', -1) return cpp:proc('getInt', 'Big')",
                  "12"},
                 {"return cpp:proc('getInt', 'Lonely')", "!cCache::get: invalid id"},
                 {"return cpp:proc('setInt', 'Nobody', 281474976710656)", "!cCache::get: invalid id"},
                 {"return cpp:proc('scaleValue', 'Nobody')", "!cCache::get: invalid id"},
             });

    // Values written as jobs land in the store as well.
    EXPECT_EQ(text("local id = cpp:proc({proc = 'setInt', async = true, modelPrefix = 'J'}, 'Big', 99) "
                   "cpp:proc('runProcHandle', id, 'get') return cpp:proc('getInt', 'Big')"),
              "99");
}

TEST_F(ValueProcs, ScaledValuesFollowTheMetaText)
{
    const int id = Model::findOrCreateFloat(fStore, "Vol", 0.5f, false);
    Model::findOrCreateString(fStore, "Vol.meta", Model::makeMetaSpec(0.0f, 0, 0.0f, 10.0f, 0.5f, "%0.1f dB"), false);
    EXPECT_EQ(text("return cpp:proc('scaleValue', 'Vol')"), "5");
    EXPECT_EQ(text("return cpp:proc('scaleAndFormatValue', 'Vol')"), "5.0 dB");
    // Read afresh every time, whoever wrote the value.
    fStore->setFloat(id, 0.25f);
    EXPECT_EQ(text("return cpp:proc('scaleValue', 'Vol', true)"), "2.5");
    EXPECT_EQ(text("return cpp:proc('scaleAndFormatValue', 'Vol')"), "2.5 dB");
}

TEST_F(ValueProcs, ApplicationServices)
{
    runCases([this](const std::string& iCode) { return text(iCode); },
             {
                 {"return cpp:proc('makeValidUTF8', 'A\\195\\169B')", "A\xc3\xa9" "B"},
                 {"return cpp:proc('makeValidUTF8', 'A\\195B')", "A%c3B"},
                 {"return cpp:proc('makeValidUTF8', '\\255')", "%ff"},
                 {"return cpp:proc('makeValidUTF8', '\\240\\159\\152\\128')", "%f0%9f%98%80"},
                 {"return cpp:proc('makeValidUTF8', 'A\\0B')", "A"},
                 {"return cpp:proc('getUTF8Length', 'A\\195\\169\\226\\130\\172')", "3"},
                 {"return cpp:proc('unicodeNormalized', 'e\\204\\129')", "\xc3\xa9"},
                 {"return #cpp:proc('getCommandLineArgs')", "0"},
                 {"return cpp:proc('getCommandLineArgsAsString')", ""},
                 {"return cpp:proc('getVersion')", getBinaryVersion()},
                 {"local a = cpp:proc('getMSTime') local b = cpp:proc('getMSTime') return b >= a", "true"},
                 {"return cpp:proc('savedWaveformDataExists', 2.9)", "false"},
                 {"return cpp:proc('CreateLuaThread', 5)", "!"},
                 {"return select('#', cpp:proc('CreateLuaThread', 'x'))", "0"},
                 {"return select('#', cpp:proc('broadcastMessage', 'hello'))", "0"},
                 {"return cpp:proc('getBeatMainVariant', 1)", "-1"},  // an empty beat database
             });
    EXPECT_TRUE(std::regex_match(text("return cpp:proc('getTimeString')"),
                                 std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}")));
    EXPECT_TRUE(std::regex_match(text("return cpp:proc('getDateString')"),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} - [0-9]{2}-[0-9]{2}-[0-9]{2}")));
}

TEST_F(ValueProcs, QuitAsksTheApplicationWithTheCode)
{
    const tQuitApplicationHandler previous = setQuitApplicationHandler(&recordQuit);
    const std::pair<std::string, int> cases[] = {{"cpp:proc('quit')", 0}, {"cpp:proc('quit', 3.7)", 3}};
    for (const auto& [code, exitCode] : cases)
    {
        gQuitCode = -100;
        lua(code);
        EXPECT_EQ(gQuitCode.load(), exitCode) << code;
    }
    // As a job, the request still reaches the application and the job ends normally.
    gQuitCode = -100;
    EXPECT_EQ(text("local id = cpp:proc({proc = 'quit', async = true, modelPrefix = 'Q'}, 9) "
                   "cpp:proc('runProcHandle', id, 'get') return cpp:proc('runProcHandle', id, 'status')"),
              "1");
    EXPECT_EQ(gQuitCode.load(), 9);
    setQuitApplicationHandler(previous);
}
