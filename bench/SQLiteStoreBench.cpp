// Writing and reading 100 MiB in the SQLite chunk store beside plain file writes and reads.
// Each store benchmark reports "vsPlainFile": its time over a plain file's time for the same bytes,
// measured in the same iterations (1.0 = as fast as a plain file, 2.0 = twice as slow). Plain
// writes go to the page cache; the store also syncs its write-ahead log on every commit. Reads
// of both kinds come from the page cache into a vector whose capacity is kept between runs.

#include "tavrin/storage/BufferedBackend.h"
#include "tavrin/storage/SQLiteBackend.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

namespace
{
    const uint64_t kTotalBytes = 100ull * 1048576;
    const uint64_t kPieceBytes = 1048576;

    const std::vector<uint8_t>& payload()
    {
        static const std::vector<uint8_t> bytes = [] {
            std::vector<uint8_t> data(kTotalBytes);
            std::mt19937 random(42);
            for (auto& byte : data)
                byte = static_cast<uint8_t>(random());
            return data;
        }();
        return bytes;
    }

    const std::filesystem::path& benchFolder()
    {
        static const std::filesystem::path folder = [] {
            std::random_device random;
            auto dir = std::filesystem::temp_directory_path() / ("qvr-store-bench-" + std::to_string(random()));
            std::filesystem::create_directories(dir);
            return dir;
        }();
        return folder;
    }

    struct tFolderCleanup
    {
        ~tFolderCleanup()
        {
            std::error_code ignored;
            std::filesystem::remove_all(benchFolder(), ignored);
        }
    } gCleanup;

    double secondsOf(const std::function<void()>& iWork)
    {
        const auto start = std::chrono::steady_clock::now();
        iWork();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    void writePlainFile(const std::filesystem::path& iPath)
    {
        std::ofstream out(iPath, std::ios::binary | std::ios::trunc);
        for (uint64_t done = 0; done < kTotalBytes; done += kPieceBytes)
            out.write(reinterpret_cast<const char*>(payload().data() + done), kPieceBytes);
    }

    void readPlainFile(const std::filesystem::path& iPath, std::vector<uint8_t>& oBytes)
    {
        std::ifstream in(iPath, std::ios::binary);
        oBytes.resize(kTotalBytes);
        in.read(reinterpret_cast<char*>(oBytes.data()), kTotalBytes);
    }

    std::string freshDatabase()
    {
        static int sCount = 0;
        const auto path = benchFolder() / ("store-" + std::to_string(++sCount) + ".db");
        return path.string();
    }

    enum eDirection
    {
        eDirection_write,
        eDirection_read,
    };

    // Times the store's work of each iteration (manual time, preparation excluded) and, right
    // after it, the plain file doing the same, so both see the same load on the machine.
    void runTimed(benchmark::State& ioState, eDirection iDirection, const std::function<void()>& iPrepare,
                  const std::function<void()>& iWork)
    {
        const auto plainPath = benchFolder() / "plain-compare.bin";
        std::vector<uint8_t> plainBytes;
        if (iDirection == eDirection_read)
            writePlainFile(plainPath);
        double storeTotal = 0, plainTotal = 0;
        for (auto _ : ioState)
        {
            iPrepare();
            const double storeSeconds = secondsOf(iWork);
            ioState.SetIterationTime(storeSeconds);
            storeTotal += storeSeconds;
            plainTotal += secondsOf([&] {
                if (iDirection == eDirection_write)
                    writePlainFile(plainPath);
                else
                {
                    plainBytes.clear();
                    readPlainFile(plainPath, plainBytes);
                }
            });
        }
        std::filesystem::remove(plainPath);
        ioState.SetBytesProcessed(static_cast<int64_t>(ioState.iterations() * kTotalBytes));
        ioState.counters["vsPlainFile"] = storeTotal / plainTotal;
    }
}

static void PlainFileWrite(benchmark::State& ioState)
{
    const auto path = benchFolder() / "plain.bin";
    payload();
    for (auto _ : ioState)
        writePlainFile(path);
    ioState.SetBytesProcessed(static_cast<int64_t>(ioState.iterations() * kTotalBytes));
    std::filesystem::remove(path);
}

static void PlainFileRead(benchmark::State& ioState)
{
    const auto path = benchFolder() / "plain.bin";
    writePlainFile(path);
    std::vector<uint8_t> bytes;
    for (auto _ : ioState)
    {
        readPlainFile(path, bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    ioState.SetBytesProcessed(static_cast<int64_t>(ioState.iterations() * kTotalBytes));
    std::filesystem::remove(path);
}

static void StoreWriteWhole(benchmark::State& ioState)
{
    cSQLiteBackend store(freshDatabase());
    runTimed(
        ioState, eDirection_write, [&] { store.removePath("bench/item.bin"); },
        [&] { store.writePath("bench/item.bin", payload().data(), kTotalBytes); });
}

static void StoreAppendMebibytes(benchmark::State& ioState)
{
    cSQLiteBackend store(freshDatabase());
    runTimed(
        ioState, eDirection_write, [&] { store.removePath("bench/item.bin"); },
        [&] {
            for (uint64_t done = 0; done < kTotalBytes; done += kPieceBytes)
                store.appendPath("bench/item.bin", payload().data() + done, kPieceBytes);
        });
}

// Small appends through the write-back wrapper, which turns them into appends of nearly 1 MiB.
static void BufferedStoreAppend64KiB(benchmark::State& ioState)
{
    auto store = std::make_shared<cSQLiteBackend>(freshDatabase());
    cBufferedBackend buffered(store, 1048576);
    const uint64_t piece = 65536;
    runTimed(
        ioState, eDirection_write, [&] { buffered.removePath("bench/item.bin"); },
        [&] {
            for (uint64_t done = 0; done < kTotalBytes; done += piece)
                buffered.appendPath("bench/item.bin", payload().data() + done, piece);
            buffered.flush();
        });
}

static void StoreReadWhole(benchmark::State& ioState)
{
    cSQLiteBackend store(freshDatabase());
    store.writePath("bench/item.bin", payload().data(), kTotalBytes);
    std::vector<uint8_t> bytes;
    runTimed(
        ioState, eDirection_read, [&] { bytes.clear(); },
        [&] {
            store.readPath("bench/item.bin", bytes);
            benchmark::DoNotOptimize(bytes.data());
        });
}

static void StoreStreamRead64KiB(benchmark::State& ioState)
{
    cSQLiteBackend store(freshDatabase());
    store.writePath("bench/item.bin", payload().data(), kTotalBytes);
    std::vector<uint8_t> bytes;
    runTimed(
        ioState, eDirection_read, [&] { bytes.clear(); },
        [&] {
            auto stream = store.streamFromPath("bench/item.bin");
            while (stream->read(65536, bytes) != 0)
            {
            }
            benchmark::DoNotOptimize(bytes.data());
        });
}

BENCHMARK(PlainFileWrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(PlainFileRead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(StoreWriteWhole)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(StoreAppendMebibytes)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BufferedStoreAppend64KiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(StoreReadWhole)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(StoreStreamRead64KiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
