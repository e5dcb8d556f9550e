// Machine facts, file drags out of the window and the locked pointer, driven from the window's
// scripts with a host editor of the test and a pointer of the test.

#include "ProcsTestSupport.h"

#include "tavrin/gui/window/MousePointer.h"
#include "tavrin/gui/procs/SystemFacts.h"

using namespace ProcsTest;

namespace
{
    class cDragHost : public GuiTest::cRecordingHostGUI
    {
    public:
        bool performExternalDragDropOfFiles(const std::vector<std::wstring>& iPaths, bool iCanMove,
                                            std::function<void()> iCompletion) override
        {
            fDrags.push_back(iPaths);
            fCanMove = iCanMove;
            fCompletion = std::move(iCompletion);
            return fAnswer;
        }
        PlugWrap::cPoint localToScreen(float iX, float iY) override { return {1000.0f + 2 * iX, 500.0f + 2 * iY}; }

        bool fAnswer = true;
        bool fCanMove = true;
        std::vector<std::vector<std::wstring>> fDrags;
        std::function<void()> fCompletion;
    };

    class cTestPointer : public QVR::GUI::iMousePointer
    {
    public:
        PlugWrap::cPoint getScreenPosition() override { return fAt; }
        void setScreenPosition(PlugWrap::cPoint iPosition) override { fAt = iPosition; }
        void setUnboundedMovement(bool iEnabled) override { fUnbounded = iEnabled; }

        PlugWrap::cPoint fAt{5.0f, 6.0f};
        bool fUnbounded = false;
    };

    class SystemProcs : public cProcsTest
    {
    protected:
        void SetUp() override
        {
            QVR::GUI::setMousePointerForTesting(&fPointer);
            cProcsTest::SetUp();
        }
        void TearDown() override
        {
            if (fWindow)
                fWindow->close();
            cProcsTest::TearDown();
            QVR::GUI::setMousePointerForTesting(nullptr);
        }

        std::string pointer() const
        {
            return std::to_string(static_cast<int>(fPointer.fAt.fX)) + "," +
                   std::to_string(static_cast<int>(fPointer.fAt.fY));
        }

        cDragHost fHost;
        cTestPointer fPointer;
    };
}

TEST_F(SystemProcs, StatsKeysAndFormats)
{
    struct tCase
    {
        int fMegahertz;
        int64_t fMebibytes;  // total physical memory >> 20
        const char* fSystem;
        bool f64Bit;
        const char* fSpeed;
        const char* fMemory;
        const char* fShownSystem;
    };
    const tCase cases[] = {
        {3593, 16384, "Windows 10", true, "3.6", "16", "Windows 10 64-bit"},
        {2950, 16383, "Windows 7", false, "3.0", "16", "Windows 7 32-bit"},
        {950, 8191 + 512, "Linux", true, "1.0", "9", "Linux"},
        {949, 8191, "Linux", true, "0.9", "8", "Linux"},
        {0, 0, "", true, "0.0", "0", ""},
        {12049, 1535, "Linux", false, "12.0", "2", "Linux"},
    };
    for (const tCase& c : cases)
    {
        QVR::GUI::tSystemFacts facts;
        facts.fCpuMegahertz = c.fMegahertz;
        facts.fMemoryMebibytes = c.fMebibytes;
        facts.fOperatingSystem = c.fSystem;
        facts.fOperatingSystem64Bit = c.f64Bit;
        const Lua::LuaValueMap table = QVR::GUI::systemStatsTable(facts);
        EXPECT_EQ(table.at(Lua::LuaValue("cpu_speed")).asString(), c.fSpeed) << c.fMegahertz;
        EXPECT_EQ(table.at(Lua::LuaValue("memory")).asString(), c.fMemory) << c.fMebibytes;
        EXPECT_EQ(table.at(Lua::LuaValue("operating_system")).asString(), c.fShownSystem) << c.fSystem;
    }

    // The machine's own table: every key with its type, the logon name in both user keys.
    const std::string types =
        text("local s = cpp:proc('getSystemStats') local keys = {} for k, v in pairs(s) do "
             "keys[#keys + 1] = k end table.sort(keys) for i, k in ipairs(keys) do "
             "keys[i] = k .. '=' .. type(s[k]) end "
             "assert(s.full_username == s.logon_username) assert(s.cpu_speed:match('^%d+%.%d$')) "
             "assert(s.memory:match('^%d+$')) assert(tonumber(s.cpu_cores) >= 1) return table.concat(keys, ' ')");
    EXPECT_EQ(types,
              "browser_version=string cpu_cores=string cpu_model=string cpu_physical_cores=string cpu_speed=string "
              "cpu_vendor=string full_username=string is_cpu_3dnow=boolean is_cpu_avx=boolean is_cpu_avx2=boolean "
              "is_cpu_mmx=boolean is_cpu_sse=boolean is_cpu_sse2=boolean is_cpu_sse3=boolean is_cpu_sse41=boolean "
              "is_cpu_sse42=boolean is_cpu_ssse3=boolean logon_username=string memory=string name=string "
              "operating_system=string");
}

TEST_F(SystemProcs, DragsResourceFilesFromTheirDomains)
{
    // No editor: nothing starts.
    EXPECT_EQ(text("return cpp:proc('performExternalDragDropOfFiles', {'a.txt'})"), "false");
    fWindow->open(nullptr, &fHost);

    const std::wstring user = utf8ToWide(domainFolder("user"));
    const std::wstring app = utf8ToWide(domainFolder("app"));
    EXPECT_EQ(text("return cpp:proc('performExternalDragDropOfFiles', {'a.txt', 'sub/b.wav'})"), "true");
    EXPECT_EQ(text("return cpp:proc('performExternalDragDropOfFiles', {'a.txt'}, 'app')"), "true");
    EXPECT_EQ(text("return cpp:proc('performExternalDragDropOfFiles', {'a.txt', 'b.txt'}, {'app', 'user'})"), "true");
    ASSERT_EQ(fHost.fDrags.size(), 3u);
    EXPECT_EQ(fHost.fDrags[0], (std::vector<std::wstring>{user + L"a.txt", user + L"sub/b.wav"}));
    EXPECT_EQ(fHost.fDrags[1], (std::vector<std::wstring>{app + L"a.txt"}));
    EXPECT_EQ(fHost.fDrags[2], (std::vector<std::wstring>{app + L"a.txt", user + L"b.txt"}));
    EXPECT_FALSE(fHost.fCanMove);

    // Active from the start until the completion runs.
    EXPECT_EQ(floatOf("DragDropActive"), 1.0f);
    fHost.fCompletion();
    EXPECT_EQ(floatOf("DragDropActive"), 0.0f);

    // A drag the editor does not start leaves it inactive.
    fHost.fAnswer = false;
    EXPECT_EQ(text("return cpp:proc('performExternalDragDropOfFiles', {})"), "false");
    EXPECT_EQ(floatOf("DragDropActive"), 0.0f);
    EXPECT_TRUE(fHost.fDrags.back().empty());

    // A gap in the paths or a missing domain is a type error, before any drag.
    const size_t drags = fHost.fDrags.size();
    EXPECT_NE(procError("'performExternalDragDropOfFiles', {[1] = 'a', [3] = 'c'}").find("'string' was expected"),
              std::string::npos);
    EXPECT_NE(procError("'performExternalDragDropOfFiles', {'a', 'b'}, {'app'}").find("'string' was expected"),
              std::string::npos);
    EXPECT_EQ(fHost.fDrags.size(), drags);
}

TEST_F(SystemProcs, CursorLockAndUnlock)
{
    fWindow->open(nullptr, &fHost);  // the pointer is at 5,6
    fPointer.fAt = {40.0f, 41.0f};
    lua("cpp:proc('unlockCursor')");
    EXPECT_EQ(pointer(), "5,6");  // nothing locked yet: where the window found it

    fPointer.fAt = {100.0f, 200.0f};
    lua("cpp:proc('lockCursor')");
    EXPECT_TRUE(fPointer.fUnbounded);
    fPointer.fAt = {300.0f, 300.0f};
    lua("cpp:proc('unlockCursor')");
    EXPECT_FALSE(fPointer.fUnbounded);
    EXPECT_EQ(pointer(), "100,200");

    const std::pair<const char*, const char*> unlocks[] = {
        {"cpp:proc('unlockCursor', 10)", "100,200"},        // x alone counts as nothing
        {"cpp:proc('unlockCursor', 10, 20)", "1020,540"},   // the editor's screen position
    };
    for (const auto& [code, at] : unlocks)
    {
        lua("cpp:proc('lockCursor')");
        fPointer.fAt = {0.0f, 0.0f};
        lua(code);
        EXPECT_EQ(pointer(), at) << code;
        fPointer.fAt = {100.0f, 200.0f};
    }

    // Without an editor the given position cannot be placed: back to the saved one.
    fWindow->close();
    lua("cpp:proc('lockCursor')");
    fPointer.fAt = {0.0f, 0.0f};
    lua("cpp:proc('unlockCursor', 10, 20)");
    EXPECT_EQ(pointer(), "100,200");
}
