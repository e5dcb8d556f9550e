// The editor's software paint of a small repaint (a 40 x 40 area of an 800 x 500 GUI): straight
// copy at zoom 1; the CPU rescaler at zoom 1.5, for a double-resolution buffer and on a display of
// 1.1 physical pixels per window pixel. The editor paints into an image through a graphics context
// clipped to the repainted area, as a window's paint does.

#include "FakePlug.h"
#include "ServicesTestSupport.h"

#include "tavrin/host/JuceWrapEditorComponent.h"
#include "tavrin/host/JuceWrapFilter.h"
#include "tavrin/services/TavrinGlobals.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>

namespace
{
    // In GUI units, before zoom, display scale or the doubled buffer are applied; the constructor
    // derives the other coordinate sets from these.
    constexpr int kGUIWidth = 800, kGUIHeight = 500;
    constexpr int kAreaX = 100, kAreaY = 100, kAreaSize = 40;

    // The tests' hermetic folders with a software-only editor, outside a test.
    class cBenchEditor : public QVR::Test::cHermeticFolders
    {
    public:
        cBenchEditor(float iZoom, bool iRetina, float iDisplayScale) : fDisplayScale(iDisplayScale)
        {
            // There is no test runner here, so the constructor calls SetUp itself and the
            // destructor pairs it with TearDown.
            SetUp();
            overrideSystemPath("user", utf8ToWide(fRoot + "/user/"));
            // Written before the filter and its editor are made, so the file is already in place
            // when they start.
            writeFile(domainFolder("user") + "Settings/no_opengl.txt", "bench");
            fPreviousFactory = setTavrinGlobalsFactory(&createTavrinGlobals);
            // The plug's dirty rectangle is in buffer pixels: with iRetina the 40 x 40 area at
            // 100,100 is recorded as 80 x 80 at 200,200.
            const int factor = iRetina ? 2 : 1;
            fGUIRecord->fDirtyX = kAreaX * factor;
            fGUIRecord->fDirtyY = kAreaY * factor;
            fGUIRecord->fDirtyWidth = fGUIRecord->fDirtyHeight = kAreaSize * factor;
            auto plugRecord = std::make_shared<QVR::Test::cPlugRecord>();
            auto guiRecord = fGUIRecord;
            // The lambda captures the local guiRecord, not the member, so it holds its own shared
            // references and no pointer to this object.
            fFilter = std::make_unique<JuceWrapFilter>(QVR::Test::stereoLayouts(), [=](PlugWrap::iHost*) {
                auto* plug = new QVR::Test::cFakePlug(plugRecord, guiRecord);
                plug->fWidth = kGUIWidth;
                plug->fHeight = kGUIHeight;
                plug->fZoom = iZoom;
                plug->fRetina = iRetina;
                return plug;
            });
            fEditor.reset(dynamic_cast<JuceWrapEditorComponent*>(fFilter->createEditorIfNeeded()));
            if (!fEditor)
                throw std::runtime_error("no editor");
            // The canvas is in physical pixels: an editor 800 wide at display scale 1.1 gets an
            // image 880 wide.
            fCanvas = juce::Image(juce::Image::ARGB, static_cast<int>(std::lround(fEditor->getWidth() * iDisplayScale)),
                                  static_cast<int>(std::lround(fEditor->getHeight() * iDisplayScale)), true,
                                  juce::SoftwareImageType());
            // The clip area is in editor coordinates and rounds outwards, so partly covered edge
            // pixels are included. With a pixel scale of 1.5, 100 to 140 becomes 150 to 210.
            const float scale = fEditor->getPixelScale();
            fArea = juce::Rectangle<float>(kAreaX * scale, kAreaY * scale, kAreaSize * scale, kAreaSize * scale)
                        .getSmallestIntegerContainer();
            // The first paint makes the buffers.
            juce::Graphics whole(fCanvas);
            whole.addTransform(juce::AffineTransform::scale(fDisplayScale));
            fEditor->paint(whole);
        }
        // The order matters: a JUCE editor refers to its processor, so it goes before the filter.
        // The globals are dropped only after both, then the earlier factory returns, and the
        // folders are torn down last.
        ~cBenchEditor() override
        {
            fEditor.reset();
            fFilter.reset();
            resetTavrinGlobals();
            setTavrinGlobalsFactory(fPreviousFactory);
            TearDown();
        }
        void TestBody() override {}

        // A fresh context for each paint keeps transform and clip from accumulating. The transform
        // comes first, so fArea is read in editor coordinates: at scale 1.1, 100 to 140 lands on
        // canvas pixels 110 to 154.
        void paintArea()
        {
            juce::Graphics g(fCanvas);
            g.addTransform(juce::AffineTransform::scale(fDisplayScale));
            g.reduceClipRegion(fArea);
            fEditor->paint(g);
        }

    private:
        // Declared first, so JUCE is initialised before the other members and shut down after
        // them.
        juce::ScopedJuceInitialiser_GUI fJuce;
        float fDisplayScale;
        tTavrinGlobalsFactory fPreviousFactory = nullptr;
        std::shared_ptr<QVR::Test::cGUIRecord> fGUIRecord = std::make_shared<QVR::Test::cGUIRecord>();
        std::unique_ptr<JuceWrapFilter> fFilter;
        std::unique_ptr<JuceWrapEditorComponent> fEditor;
        juce::Image fCanvas;
        juce::Rectangle<int> fArea;
    };

    void paintSmallArea(benchmark::State& ioState, float iZoom, bool iRetina, float iDisplayScale = 1.0f)
    {
        // Built outside the loop, so set-up and the first whole paint are not timed.
        cBenchEditor bench(iZoom, iRetina, iDisplayScale);
        for (auto _ : ioState)
            bench.paintArea();
        ioState.counters["paints/s"] = benchmark::Counter(double(ioState.iterations()), benchmark::Counter::kIsRate);
    }

    void SmallRepaintCopy(benchmark::State& ioState) { paintSmallArea(ioState, 1.0f, false); }
    void SmallRepaintZoomed(benchmark::State& ioState) { paintSmallArea(ioState, 1.5f, false); }
    void SmallRepaintRetina(benchmark::State& ioState) { paintSmallArea(ioState, 1.0f, true); }
    void SmallRepaintScaledDisplay(benchmark::State& ioState) { paintSmallArea(ioState, 1.0f, false, 1.1f); }
    // UseRealTime makes the paints/s rate count wall time instead of processor time.
    BENCHMARK(SmallRepaintCopy)->Unit(benchmark::kMicrosecond)->UseRealTime();
    BENCHMARK(SmallRepaintZoomed)->Unit(benchmark::kMicrosecond)->UseRealTime();
    BENCHMARK(SmallRepaintRetina)->Unit(benchmark::kMicrosecond)->UseRealTime();
    BENCHMARK(SmallRepaintScaledDisplay)->Unit(benchmark::kMicrosecond)->UseRealTime();
}
