// Frames per second of a busy script-drawn screen at 1280x800: a grid of 640 widgets (panel,
// rounded frame, knob, dial, meter line and two labels) written by the script's draw each frame.
// "Paint" is the whole window paint (script, arrays, interpreter, opacity); "Interpreter" draws the
// same stream, read once, straight onto the canvas.

#include "GuiTestSupport.h"

#include <benchmark/benchmark.h>

namespace
{
    constexpr const char* kBusyScreen =
        "GUIPrimitives = {}; GUIPrimitivesN = 0; GUIStringPrimitives = {}; GUIStringPrimitivesN = 0\n"
        "local p, s = GUIPrimitives, GUIStringPrimitives\n"
        "local n, sn = 0, 0\n"
        "local function put(...)\n"
        "  local values = {...}\n"
        "  for i = 1, #values do p[n + i] = values[i] end\n"
        "  n = n + #values\n"
        "end\n"
        "local function label(text) sn = sn + 1; s[sn] = text; return #text end\n"
        "frame = 0\n"
        "function draw()\n"
        "  n, sn = 0, 0\n"
        "  frame = frame + 1\n"
        "  put(1002, 0, 0, 1280, 800, 0x181C22, 1, 0, 0)\n"
        "  for row = 0, 19 do\n"
        "    for column = 0, 31 do\n"
        "      local x, y = column * 40, row * 40\n"
        "      local v = ((row * 32 + column + frame) % 100) / 100\n"
        "      put(1002, x + 1, y + 1, 38, 38, 0x2A3038, 1, 0, 0)\n"
        "      put(1028, x + 2, y + 2, 36, 36, 4, 1, 0x505860, 0.8)\n"
        "      put(1010, x + 20, y + 16, 10, v * 270 - 135, 0xD0D0D0, 1, 2, 3)\n"
        "      put(1011, x + 20, y + 16, 13, -135, v * 270 - 135, 0x40C0E0, 1, 2)\n"
        "      put(1004, x + 4, y + 36, x + 4 + v * 32, y + 36, 0x60E060, 1, 2, 2)\n"
        "      put(1001, x, y + 26, 40, 8, -1, 0xFFFFFF, 1, 1, 0, label('K' .. (row * 32 + column)))\n"
        "      put(1001, x, y + 31, 40, 8, -1, 0xA0A0A0, 0.7, 1, 0, label(string.format('%.2f', v)))\n"
        "    end\n"
        "  end\n"
        "  GUIPrimitivesN, GUIStringPrimitivesN = n, sn\n"
        "end\n";

    // The tests' hermetic folders and real window, outside a test.
    class cBenchWindow : public GuiTest::cGuiWindowTest
    {
    public:
        cBenchWindow()
        {
            SetUp();
            writeApp("GUIBoot.lua", kBusyScreen);
            makeWindow();
            fWindow->setSize(1280, 800);
        }
        ~cBenchWindow() override { TearDown(); }
        void TestBody() override {}
        cLuaGGUIWindow& window() { return *fWindow; }
    };

    void paintFrame(cLuaGGUIWindow& ioWindow)
    {
        std::vector<PlugWrap::PixelRefRect> rects;
        bool retina = false;
        ioWindow.paint(0, 0, 1280, 800, rects, 1.0f, retina);
        if (rects.size() != 1)
            throw std::runtime_error("the paint reported no frame");
    }

    void Paint(benchmark::State& ioState)
    {
        cBenchWindow bench;
        paintFrame(bench.window());
        for (auto _ : ioState)
            paintFrame(bench.window());
        ioState.counters["fps"] = benchmark::Counter(double(ioState.iterations()), benchmark::Counter::kIsRate);
    }
    BENCHMARK(Paint)->Unit(benchmark::kMillisecond)->UseRealTime();

    void Interpreter(benchmark::State& ioState)
    {
        cBenchWindow bench;
        cLuaGGUIWindow& window = bench.window();
        paintFrame(window);
        int32_t count = 0;
        std::vector<float> floats;
        std::vector<std::string> strings;
        window.getGUIPrimitives(count, floats, strings);
        sdCanvas canvas;
        canvas.create(1280, 800, 0);
        for (auto _ : ioState)
            window.drawFromFloatSpec(canvas, count, floats, strings);
        ioState.counters["fps"] = benchmark::Counter(double(ioState.iterations()), benchmark::Counter::kIsRate);
        ioState.counters["records"] = double(count) / 9.0;
    }
    BENCHMARK(Interpreter)->Unit(benchmark::kMillisecond)->UseRealTime();
}
