// Writes the demo's small drum kit into a folder (usually an app domain): for each kit piece a
// "kpinfo" file, a one-layer stack file and two synthesised samples, a mono close one ("CL") and a
// stereo overhead one ("OH"), as 32-bit float WAV at 44.1 kHz. The sounds are made from formulas
// and a fixed noise sequence, so every run writes the same bytes.
//
//   demo-kit FOLDER

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace
{
    constexpr int kRate = 44100;
    constexpr double kPi = 3.14159265358979323846;

    struct tPiece
    {
        int fId;
        const char* fName;
        double fSeconds;
        // Sample value at time t (seconds) for channel c (0 close, 1 and 2 the overhead pair).
        std::function<float(double, int, uint32_t&)> fVoice;
    };

    float noise(uint32_t& ioState)
    {
        ioState = ioState * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int32_t>(ioState >> 8) - (1 << 23)) / static_cast<float>(1 << 23);
    }

    const std::vector<tPiece>& pieces()
    {
        static const std::vector<tPiece> kPieces = {
            {901, "Kick", 0.3,
             [](double t, int, uint32_t&) {
                 // A falling sine, 110 Hz down towards 45 Hz.
                 const double phase = 2.0 * kPi * (45.0 * t + 65.0 * 0.03 * (1.0 - std::exp(-t / 0.03)));
                 return static_cast<float>(0.6 * std::exp(-t / 0.045) * std::sin(phase));
             }},
            {902, "Snare", 0.25,
             [](double t, int, uint32_t& ioNoise) {
                 const double tone = std::sin(2.0 * kPi * 190.0 * t) * std::exp(-t / 0.03);
                 return static_cast<float>(0.45 * tone + 0.5 * noise(ioNoise) * std::exp(-t / 0.04));
             }},
            {903, "Hat", 0.1,
             [](double t, int, uint32_t& ioNoise) {
                 // Noise without its low part: the difference of two samples in a row.
                 const float a = noise(ioNoise);
                 const float b = noise(ioNoise);
                 return static_cast<float>(0.35 * (a - b) * std::exp(-t / 0.015));
             }},
        };
        return kPieces;
    }

    bool writeWav(const std::filesystem::path& iPath, int iChannels, const std::vector<float>& iInterleaved)
    {
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = iChannels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open(iPath.string().c_str(), SFM_WRITE, &info);
        if (file == nullptr)
        {
            std::fprintf(stderr, "demo-kit: cannot write %s: %s\n", iPath.string().c_str(), sf_strerror(nullptr));
            return false;
        }
        const sf_count_t frames = static_cast<sf_count_t>(iInterleaved.size() / static_cast<size_t>(iChannels));
        const bool written = sf_writef_float(file, iInterleaved.data(), frames) == frames;
        sf_close(file);
        return written;
    }

    bool writeText(const std::filesystem::path& iPath, const std::string& iText)
    {
        std::ofstream out(iPath, std::ios::binary | std::ios::trunc);
        out << iText;
        return static_cast<bool>(out);
    }

    bool writePiece(const std::filesystem::path& iKits, const tPiece& iPiece)
    {
        char id[8];
        std::snprintf(id, sizeof id, "%06d", iPiece.fId);
        const std::filesystem::path folder = iKits / (std::string("P") + id);
        std::filesystem::create_directories(folder);
        // Sample names are at least 18 letters long without their extension.
        const std::string sample = std::string("KiA") + (id + 3) + "S0000XX_demo" + iPiece.fName + ".wav";
        const auto named = [&](const char* iCode) {
            std::string name = sample;
            name.replace(name.find("XX"), 2, iCode);
            return name;
        };

        const int frames = static_cast<int>(iPiece.fSeconds * kRate);
        std::vector<float> close(static_cast<size_t>(frames));
        std::vector<float> overhead(static_cast<size_t>(frames) * 2);
        uint32_t noiseState = static_cast<uint32_t>(iPiece.fId) * 2654435761u;
        for (int k = 0; k < frames; ++k)
        {
            const double t = static_cast<double>(k) / kRate;
            const float value = iPiece.fVoice(t, 0, noiseState);
            close[static_cast<size_t>(k)] = value;
            // The overhead pair hears the piece softer, the right side a little later.
            overhead[2 * static_cast<size_t>(k)] = 0.5f * value;
            overhead[2 * static_cast<size_t>(k) + 1] = k >= 20 ? 0.45f * close[static_cast<size_t>(k - 20)] : 0.0f;
        }
        // A short fade keeps the end of the sample free of a click.
        for (int k = 0; k < 64 && k < frames; ++k)
        {
            const float gain = static_cast<float>(k) / 64.0f;
            close[static_cast<size_t>(frames - 1 - k)] *= gain;
            overhead[2 * static_cast<size_t>(frames - 1 - k)] *= gain;
            overhead[2 * static_cast<size_t>(frames - 1 - k) + 1] *= gain;
        }

        const std::string stack = std::string(iPiece.fName) + "\n1\t20\n\n\n0\t0\n --- Layer 1 ---\n0\t\t\t\t" + named("CL") + "\n";
        return writeText(iKits / (std::string(id) + "_" + iPiece.fName + ".kpinfo"), "") &&
               writeText(folder / (std::string(id) + "_HIT.stackv3"), stack) &&
               writeWav(folder / named("CL"), 1, close) && writeWav(folder / named("OH"), 2, overhead);
    }
}

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: demo-kit FOLDER\n");
        return 2;
    }
    const std::filesystem::path kits = std::filesystem::path(argv[1]) / "Kits";
    std::error_code error;
    std::filesystem::create_directories(kits, error);
    if (error)
    {
        std::fprintf(stderr, "demo-kit: cannot make %s: %s\n", kits.string().c_str(), error.message().c_str());
        return 1;
    }
    for (const tPiece& piece : pieces())
        if (!writePiece(kits, piece))
            return 1;
    return 0;
}
