// Filling and alpha-blitting a 1920 x 1080 ARGB canvas, beside the same work done by pixman
// (Debian's libpixman, used here only as the yardstick). At the end the program prints our time
// over pixman's for each pair. pixman works on premultiplied pixels and we on straight ones; the
// amount of work per pixel is the same.

#include "tavrin/graphics/Canvas.h"

#include <benchmark/benchmark.h>
#include <pixman.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace
{
    constexpr int kWidth = 1920;
    constexpr int kHeight = 1080;

    struct cCanvases
    {
        cCanvases()
        {
            fDest.create(kWidth, kHeight, 0);
            fSource.create(kWidth, kHeight, kBitmapHasAlpha);
            uint32_t* pixels = fSource.getPixels();
            for (int i = 0; i < kWidth * kHeight; ++i)
                pixels[i] = uint32_t(i * 2654435761u);
            fDest.fillRectOpaque({0, 0, kWidth, kHeight}, 0xFF336699);
        }
        sdCanvas fDest;
        sdCanvas fSource;
    };

    struct cPixman
    {
        cPixman() : fDestPixels(size_t(kWidth) * kHeight, 0xFF336699), fSourcePixels(size_t(kWidth) * kHeight)
        {
            for (size_t i = 0; i < fSourcePixels.size(); ++i)
            {
                // Premultiplied: no channel above the alpha.
                const uint32_t p = uint32_t(i * 2654435761u), a = p >> 24;
                fSourcePixels[i] = (a << 24) | ((((p >> 16) & 0xFF) * a / 255) << 16) |
                                   ((((p >> 8) & 0xFF) * a / 255) << 8) | ((p & 0xFF) * a / 255);
            }
            fDest = pixman_image_create_bits(PIXMAN_a8r8g8b8, kWidth, kHeight, fDestPixels.data(), kWidth * 4);
            fSource = pixman_image_create_bits(PIXMAN_a8r8g8b8, kWidth, kHeight, fSourcePixels.data(), kWidth * 4);
            const pixman_color_t half = {0x8000, 0x8000, 0x8000, 0x8000};
            fHalfMask = pixman_image_create_solid_fill(&half);
        }
        ~cPixman()
        {
            pixman_image_unref(fDest);
            pixman_image_unref(fSource);
            pixman_image_unref(fHalfMask);
        }
        std::vector<uint32_t> fDestPixels;
        std::vector<uint32_t> fSourcePixels;
        pixman_image_t* fDest;
        pixman_image_t* fSource;
        pixman_image_t* fHalfMask;
    };

    void setPixelCounters(benchmark::State& ioState)
    {
        ioState.SetItemsProcessed(int64_t(ioState.iterations()) * kWidth * kHeight);
    }

    void oursFillOpaque(benchmark::State& ioState)
    {
        cCanvases c;
        for (auto _ : ioState)
        {
            c.fDest.fillRect({0, 0, kWidth, kHeight}, 0xFF8040, eBlendKind_auto, 255);
            benchmark::ClobberMemory();
        }
        setPixelCounters(ioState);
    }
    void pixmanFillOpaque(benchmark::State& ioState)
    {
        cPixman p;
        const pixman_color_t colour = {0xFFFF, 0x8080, 0x4040, 0xFFFF};
        const pixman_box32_t box = {0, 0, kWidth, kHeight};
        for (auto _ : ioState)
        {
            pixman_image_fill_boxes(PIXMAN_OP_SRC, p.fDest, &colour, 1, &box);
            benchmark::ClobberMemory();
        }
        setPixelCounters(ioState);
    }

    void oursFillAlpha(benchmark::State& ioState)
    {
        cCanvases c;
        for (auto _ : ioState)
        {
            c.fDest.fillRect({0, 0, kWidth, kHeight}, 0xFF8040, eBlendKind_auto, 128);
            benchmark::ClobberMemory();
        }
        setPixelCounters(ioState);
    }
    void pixmanFillAlpha(benchmark::State& ioState)
    {
        cPixman p;
        const pixman_color_t colour = {0x8080, 0x4040, 0x2020, 0x8080};
        const pixman_box32_t box = {0, 0, kWidth, kHeight};
        for (auto _ : ioState)
        {
            pixman_image_fill_boxes(PIXMAN_OP_OVER, p.fDest, &colour, 1, &box);
            benchmark::ClobberMemory();
        }
        setPixelCounters(ioState);
    }

    void oursBlitAlpha(benchmark::State& ioState)
    {
        cCanvases c;
        for (auto _ : ioState)
        {
            c.fDest.blitAll(c.fSource, 0, 0, eBlendKind_auto, 255, kTintNone);
            benchmark::ClobberMemory();
        }
        setPixelCounters(ioState);
    }
    void pixmanBlitAlpha(benchmark::State& ioState)
    {
        cPixman p;
        for (auto _ : ioState)
        {
            pixman_image_composite32(PIXMAN_OP_OVER, p.fSource, nullptr, p.fDest, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
            benchmark::ClobberMemory();
        }
        setPixelCounters(ioState);
    }

    void oursBlitAlphaHalf(benchmark::State& ioState)
    {
        cCanvases c;
        for (auto _ : ioState)
        {
            c.fDest.blitAll(c.fSource, 0, 0, eBlendKind_auto, 128, kTintNone);
            benchmark::ClobberMemory();
        }
        setPixelCounters(ioState);
    }
    void pixmanBlitAlphaHalf(benchmark::State& ioState)
    {
        cPixman p;
        for (auto _ : ioState)
        {
            pixman_image_composite32(PIXMAN_OP_OVER, p.fSource, p.fHalfMask, p.fDest, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
            benchmark::ClobberMemory();
        }
        setPixelCounters(ioState);
    }

    // Prints the usual table, then the ratio of every "Ours/x" to its "Pixman/x".
    class cRatioReporter : public benchmark::ConsoleReporter
    {
    public:
        void ReportRuns(const std::vector<Run>& iRuns) override
        {
            ConsoleReporter::ReportRuns(iRuns);
            for (const Run& run : iRuns)
                if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                    fTimes[run.benchmark_name()] = run.GetAdjustedRealTime();
        }

        void Finalize() override
        {
            ConsoleReporter::Finalize();
            std::printf("\nour time / pixman's time (1920 x 1080, wall time per frame):\n");
            for (const auto& entry : fTimes)
            {
                if (entry.first.compare(0, 5, "Ours/") != 0)
                    continue;
                const auto other = fTimes.find("Pixman/" + entry.first.substr(5));
                if (other != fTimes.end() && other->second > 0.0)
                    std::printf("  %-20s %6.2fx  (%.3f ms vs %.3f ms)\n", entry.first.substr(5).c_str(),
                                entry.second / other->second, entry.second / 1e6, other->second / 1e6);
            }
        }

    private:
        std::map<std::string, double> fTimes;
    };
}

BENCHMARK(oursFillOpaque)->Name("Ours/fillOpaque")->UseRealTime();
BENCHMARK(pixmanFillOpaque)->Name("Pixman/fillOpaque")->UseRealTime();
BENCHMARK(oursFillAlpha)->Name("Ours/fillAlpha")->UseRealTime();
BENCHMARK(pixmanFillAlpha)->Name("Pixman/fillAlpha")->UseRealTime();
BENCHMARK(oursBlitAlpha)->Name("Ours/blitSourceAlpha")->UseRealTime();
BENCHMARK(pixmanBlitAlpha)->Name("Pixman/blitSourceAlpha")->UseRealTime();
BENCHMARK(oursBlitAlphaHalf)->Name("Ours/blitSourceAlphaHalf")->UseRealTime();
BENCHMARK(pixmanBlitAlphaHalf)->Name("Pixman/blitSourceAlphaHalf")->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    cRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
