// Reading a 100 MB entry of a Kofra archive through its stream layers, beside reading the same
// bytes from a plain file. Files are made once per run in the temporary folder; every iteration
// opens the stream afresh (so set-up CRC checks are counted) and reads it whole in 1 MiB pieces.
// The page cache is warm after the first iteration: the figures compare the layers, not the disk.
// Beside them, the plain file read with zlib's crc32() over it (the least a checked read costs),
// and the CRC-32 and the scrambling over 1 MiB in memory, against zlib's crc32() on the same bytes. At the end each row is printed beside its anchor; run with
// --benchmark_repetitions=5 to compare medians.

#include "../tests/archives/KofraTestWriter.h"
#include "BenchRatioReporter.h"
#include "platform/common/Crc32.h"
#include "tavrin/archives/KofraScramble.h"
#include "platform/common/FileUtils.h"
#include "tavrin/archives/ExternalResourceCatalog.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;

namespace
{
    constexpr size_t kEntrySize = 100u * 1000u * 1000u;
    constexpr int64_t kPiece = 1 << 20;
    const char* const kLayerStrings[] = {"", "C", "c", "xC"};

    struct cFixture
    {
        cFixture()
        {
            folder = fs::temp_directory_path() / ("qvr-archive-bench-" + std::to_string(std::random_device()()));
            fs::create_directories(folder);
            std::string content(kEntrySize, '\0');
            std::mt19937 random(7);
            for (size_t index = 0; index < content.size(); index += 4)
            {
                const uint32_t value = random();
                std::memcpy(&content[index], &value, 4);
            }
            plainFile = folder / "plain.bin";
            std::ofstream(plainFile, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

            // One archive per layer string, written piece by piece to keep memory low.
            for (const char* layers : kLayerStrings)
            {
                const fs::path path = folder / ("entry_" + std::string(*layers ? layers : "plain") + ".kofra");
                const std::string stored = KofraTest::layered(layers, content);
                KofraTest::cRecord record;
                record.fOffset = 4;
                record.fSize = stored.size();
                record.fName = "entry.bin";
                const std::string toc = KofraTest::layered("", KofraTest::tocRecord(record));
                std::ofstream out(path, std::ios::binary);
                out << KofraTest::le32(0x192CE3F7u) << stored << toc << KofraTest::le32(static_cast<uint32_t>(toc.size()));
                archives.push_back(path);
            }
        }
        ~cFixture()
        {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
        fs::path folder;
        fs::path plainFile;
        std::vector<fs::path> archives;
    };

    cFixture& fixture()
    {
        static cFixture sFixture;
        return sFixture;
    }

    void readWhole(iQZResourceInputStream& iStream, std::vector<char>& ioBuffer)
    {
        iStream.seek(0);
        for (int64_t left = iStream.getSize(); left > 0; left -= kPiece)
            iStream.read(std::min(left, kPiece), ioBuffer.data());
    }
}

static void PlainFileWithIfstream(benchmark::State& ioState)
{
    std::vector<char> buffer(kPiece);
    fixture();  // made before the clock runs
    for (auto _ : ioState)
    {
        std::ifstream in(fixture().plainFile, std::ios::binary);
        while (in.read(buffer.data(), kPiece) || in.gcount() > 0)
            benchmark::DoNotOptimize(buffer.data());
    }
    ioState.SetBytesProcessed(static_cast<int64_t>(ioState.iterations() * kEntrySize));
}
BENCHMARK(PlainFileWithIfstream)->Unit(benchmark::kMillisecond);

// What a CRC-checked read needs at least: the plain file's bytes read and zlib's crc32() over them.
static void PlainFileWithZlibCrc32(benchmark::State& ioState)
{
    std::vector<char> buffer(kPiece);
    fixture();
    for (auto _ : ioState)
    {
        std::ifstream in(fixture().plainFile, std::ios::binary);
        uLong crc = 0;
        while (in.read(buffer.data(), kPiece) || in.gcount() > 0)
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(in.gcount()));
        benchmark::DoNotOptimize(crc);
    }
    ioState.SetBytesProcessed(static_cast<int64_t>(ioState.iterations() * kEntrySize));
}
BENCHMARK(PlainFileWithZlibCrc32)->Unit(benchmark::kMillisecond);

static void PlainFileAsResourceStream(benchmark::State& ioState)
{
    std::vector<char> buffer(kPiece);
    fixture();
    for (auto _ : ioState)
    {
        std::shared_ptr<iQZResourceInputStream> stream = openFileResource(QVR::pathToWide(fixture().plainFile));
        readWhole(*stream, buffer);
    }
    ioState.SetBytesProcessed(static_cast<int64_t>(ioState.iterations() * kEntrySize));
}
BENCHMARK(PlainFileAsResourceStream)->Unit(benchmark::kMillisecond);

// Argument: index into kLayerStrings.
static void ArchiveEntryThroughLayers(benchmark::State& ioState)
{
    const fs::path archive = fixture().archives.at(static_cast<size_t>(ioState.range(0)));
    ioState.SetLabel(std::string("layers \"") + kLayerStrings[ioState.range(0)] + "\"");
    std::vector<char> buffer(kPiece);
    cQZExternalResourceCatalog folder(
        std::vector<std::wstring>{QVR::pathToWide(archive)}, std::vector<std::wstring>{L"archive"});
    for (auto _ : ioState)
    {
        std::unique_ptr<iQZResourceCatalog> catalog = folder.openCatalog(0);
        std::unique_ptr<iQZResourceInputStream> stream = catalog->openFile(0);
        readWhole(*stream, buffer);
    }
    ioState.SetBytesProcessed(static_cast<int64_t>(ioState.iterations() * kEntrySize));
}
BENCHMARK(ArchiveEntryThroughLayers)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

namespace
{
    std::vector<uint8_t> memoryPiece()
    {
        std::vector<uint8_t> bytes(static_cast<size_t>(kPiece));
        std::mt19937 random(11);
        for (uint8_t& byte : bytes)
            byte = static_cast<uint8_t>(random());
        return bytes;
    }
}

static void ZlibCrc32InMemory(benchmark::State& ioState)
{
    const std::vector<uint8_t> bytes = memoryPiece();
    uLong crc = 0;
    for (auto _ : ioState)
        benchmark::DoNotOptimize(crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
    ioState.SetBytesProcessed(static_cast<int64_t>(ioState.iterations()) * kPiece);
}
BENCHMARK(ZlibCrc32InMemory)->Unit(benchmark::kMicrosecond);

static void Crc32UpdateInMemory(benchmark::State& ioState)
{
    const std::vector<uint8_t> bytes = memoryPiece();
    uint32_t crc = 0;
    for (auto _ : ioState)
        benchmark::DoNotOptimize(crc = crc32Update(bytes.data(), bytes.data() + bytes.size(), crc));
    ioState.SetBytesProcessed(static_cast<int64_t>(ioState.iterations()) * kPiece);
}
BENCHMARK(Crc32UpdateInMemory)->Unit(benchmark::kMicrosecond);

// At an odd position, as a read that follows another read of an odd length does.
static void ScrambleInMemory(benchmark::State& ioState)
{
    std::vector<uint8_t> bytes = memoryPiece();
    int64_t position = 3;
    for (auto _ : ioState)
    {
        Kofra::scramble(position, bytes.data(), bytes.size());
        position += kPiece;
        benchmark::DoNotOptimize(bytes.data());
    }
    ioState.SetBytesProcessed(static_cast<int64_t>(ioState.iterations()) * kPiece);
}
BENCHMARK(ScrambleInMemory)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    using QVRBench::eCompare;
    return QVRBench::runWithRatios(
        argc, argv,
        {
            {"CRC-32 (crc32Update)", "Crc32UpdateInMemory", "ZlibCrc32InMemory", eCompare::eSpeed,
             ">= 0.8x zlib crc32()"},
            {"scrambling (Kofra::scramble)", "ScrambleInMemory", "ZlibCrc32InMemory", eCompare::eSpeed,
             "(beside zlib crc32())"},
            {"entry through \"c\" (CRC layer)", "ArchiveEntryThroughLayers/2", "PlainFileWithZlibCrc32",
             eCompare::eSpeed, ">= 0.8x (file read + zlib crc32())"},
            {"entry through \"C\" (checked at set-up)", "ArchiveEntryThroughLayers/1", "PlainFileWithZlibCrc32",
             eCompare::eSpeed, "(reads twice: file read + zlib crc32())"},
            {"entry through \"c\"", "ArchiveEntryThroughLayers/2", "ArchiveEntryThroughLayers/0", eCompare::eSpeed,
             "(beside the entry without layers)"},
            {"entry through \"xC\"", "ArchiveEntryThroughLayers/3", "ArchiveEntryThroughLayers/0", eCompare::eSpeed,
             "(beside the entry without layers)"},
        });
}
