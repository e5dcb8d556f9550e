// 1 GB from a local server: the download manager (transfer thread, ring, file and MD5) beside
// `curl -o` of the same URL, in the same run. Reported: MB/s of each and their ratio; also against
// `curl -o` followed by `md5sum`, which gives the caller the same result the manager does, and
// against MD5 alone over the same bytes in memory (ratio_vs_md5: 1.0 = the download with its file
// and hash runs as fast as hashing alone).
//
// Run it on two cores of its own, `taskset -c 3,4 download_bench`. On a shared machine the wall
// times move with the other load, so the download row also says where the hashing thread's time
// went: hash_cpu_s on a processor (beside md5_cpu_s, MD5 alone's), hash_wait_s runnable but kept
// off its processor by other threads, hash_idle_s asleep with nothing to hash; and the processor
// time of the transfer thread, of the reader (the calling thread) and of the rest of the process
// (mostly the local server). Both rows give md5_wait_s, MD5 alone's time kept off its processor,
// which shows how loaded the two cores were. ratio_without_waits is MD5 alone's processor time
// over the download's wall time less the hashing thread's waits for a processor: the ratio had
// nothing, not even the download's own other threads, kept the hash waiting (so an upper bound).
// MD5 alone is one thread, which moves to the idler core, while the download's three (transfer,
// reader, hash) need both: quote medians of interleaved runs,
//   taskset -c 3,4 download_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true

#include "BenchRatioReporter.h"
#include "FakeTavrinGlobals.h"
#include "LocalHttpServer.h"
#include "ThreadTimes.h"
#include "tavrin/globals/Progress.h"
#include "tavrin/net/TavrinDownload.h"

#include <benchmark/benchmark.h>
#include <boost/process.hpp>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace
{
    namespace bp = boost::process;
    const uint64_t kBytes = 1000ull * 1000 * 1000;

    class cQuietProgress : public Model::iProgress
    {
    public:
        void setProgress(float, uint64_t, uint64_t, const std::string&, int32_t, int32_t, const std::string&) override {}
    };

    template <typename tWork>
    double secondsFor(tWork iWork)
    {
        const auto start = std::chrono::steady_clock::now();
        iWork();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    struct tMD5Alone
    {
        double fSeconds = 0.0;     // wall time of the hashing
        double fCpuSeconds = 0.0;  // on a processor
        double fWaitSeconds = 0.0; // runnable, kept off its processor
    };

    // MD5 of the served content, made piece by piece; only the hashing is timed.
    tMD5Alone md5Alone(std::string& oDigest)
    {
        const uint64_t piece = 16 * 1024 * 1024;
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_md5(), nullptr);
        tMD5Alone figures;
        for (uint64_t done = 0; done < kBytes; done += piece)
        {
            const std::string bytes =
                QVR::Test::cLocalHttpServer::generatedContent(done, std::min(piece, kBytes - done));
            const QVRBench::tThreadTimes before = QVRBench::currentThreadTimes();
            figures.fSeconds += secondsFor([&] { EVP_DigestUpdate(context, bytes.data(), bytes.size()); });
            const QVRBench::tThreadTimes spent = QVRBench::currentThreadTimes() - before;
            figures.fCpuSeconds += spent.fRunSeconds;
            figures.fWaitSeconds += spent.fWaitSeconds;
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(context, digest, &length);
        EVP_MD_CTX_free(context);
        static const char* const kHex = "0123456789abcdef";
        oDigest.clear();
        for (unsigned i = 0; i < length; ++i)
        {
            oDigest += kHex[digest[i] >> 4];
            oDigest += kHex[digest[i] & 15];
        }
        return figures;
    }

    double processCpuSeconds()
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    }

    // One download by the manager, with where its threads spent the time.
    struct tDownloadRun
    {
        double fSeconds = 0.0;
        QVRBench::tThreadTimes fHash;      // the hashing thread
        QVRBench::tThreadTimes fTransfer;  // libcurl's thread
        QVRBench::tThreadTimes fReader;    // the calling thread: ring to file and hash blocks
        double fOtherCpuSeconds = 0.0;     // the rest of the process, mostly the local server
    };

    tDownloadRun timedDownload(cDownloadManager& ioManager, Model::iProgress& ioProgress, const std::string& iUrl,
                               const std::string& iTarget, std::string& oMD5)
    {
        tDownloadRun run;
        const double cpuBefore = processCpuSeconds();
        const QVRBench::tThreadTimes readerBefore = QVRBench::currentThreadTimes();
        QVRBench::cThreadTimeSampler sampler;
        run.fSeconds = secondsFor([&] { oMD5 = ioManager.StartDownload(&ioProgress, iUrl, iTarget, false); });
        const std::vector<QVRBench::tThreadTimes> threads = sampler.stop();
        run.fReader = QVRBench::currentThreadTimes() - readerBefore;
        for (const QVRBench::tThreadTimes& thread : threads)
        {
            if (thread.fName == "DL stream hash")
                run.fHash = thread;
            else if (thread.fName == "DL stream curl")
                run.fTransfer = thread;
        }
        run.fOtherCpuSeconds = processCpuSeconds() - cpuBefore - run.fHash.fRunSeconds -
                               run.fTransfer.fRunSeconds - run.fReader.fRunSeconds;
        return run;
    }

    void BM_Download1GBBesideCurl(benchmark::State& ioState)
    {
        const std::filesystem::path folder = std::filesystem::temp_directory_path() / "qvr-download-bench";
        QVR::Test::cScopedTavrinGlobals globals(
            QVR::Test::cFakeTavrinGlobals::trustingTestCa((folder / "app").string()));
        QVR::Test::cLocalHttpServer server;
        server.addGeneratedFile("big.bin", kBytes);
        const std::string url = server.url("/files/big.bin");
        const std::string target = (folder / "big.bin").string();
        const boost::filesystem::path curl = bp::search_path("curl");
        const boost::filesystem::path md5sum = bp::search_path("md5sum");
        if (curl.empty() || md5sum.empty())
        {
            ioState.SkipWithError("curl or md5sum is not installed");
            return;
        }
        cDownloadManager manager("");
        cQuietProgress progress;

        tDownloadRun ours;
        ours.fSeconds = 1e9;
        double theirs = 1e9;
        double theirsWithHash = 1e9;
        tMD5Alone md5Best;
        md5Best.fSeconds = 1e9;
        size_t ourRequests = 0;
        for (auto _ : ioState)
        {
            // Alternate, best of two each, so neither side profits from a warm cache alone.
            for (int round = 0; round < 2; ++round)
            {
                std::string expected;
                const tMD5Alone md5Figures = md5Alone(expected);
                if (md5Figures.fSeconds < md5Best.fSeconds)
                    md5Best = md5Figures;
                std::filesystem::remove(target);
                std::string md5;
                const size_t requestsBefore = server.requestsTo("/files/big.bin").size();
                const tDownloadRun run = timedDownload(manager, progress, url, target, md5);
                ourRequests = std::max(ourRequests, server.requestsTo("/files/big.bin").size() - requestsBefore);
                if (run.fSeconds < ours.fSeconds)
                    ours = run;
                if (md5 != expected)
                    ioState.SkipWithError("the manager's MD5 differs from the content's");
                std::filesystem::remove(target);
                const double curlSeconds = secondsFor([&] { bp::system(curl, "-s", "-o", target, url); });
                theirs = std::min(theirs, curlSeconds);
                const double hashSeconds = secondsFor([&] { bp::system(md5sum, target, bp::std_out > bp::null); });
                theirsWithHash = std::min(theirsWithHash, curlSeconds + hashSeconds);
                if (std::filesystem::file_size(target) != kBytes)
                    ioState.SkipWithError("curl did not fetch the whole file");
            }
            ioState.SetIterationTime(ours.fSeconds);
        }
        ioState.SetBytesProcessed(static_cast<int64_t>(kBytes));
        std::filesystem::remove_all(folder);
        ioState.counters["manager_MBps"] = kBytes / ours.fSeconds / 1e6;
        ioState.counters["curl_MBps"] = kBytes / theirs / 1e6;
        ioState.counters["curl_md5sum_MBps"] = kBytes / theirsWithHash / 1e6;
        ioState.counters["ratio_vs_curl"] = theirs / ours.fSeconds;
        ioState.counters["ratio_vs_curl_md5sum"] = theirsWithHash / ours.fSeconds;
        ioState.counters["md5_alone_MBps"] = kBytes / md5Best.fSeconds / 1e6;
        ioState.counters["ratio_vs_md5"] = md5Best.fSeconds / ours.fSeconds;
        // Figures of the fastest download and of the fastest MD5 alone.
        ioState.counters["wall_s"] = ours.fSeconds;
        ioState.counters["hash_cpu_s"] = ours.fHash.fRunSeconds;
        ioState.counters["hash_wait_s"] = ours.fHash.fWaitSeconds;
        ioState.counters["hash_idle_s"] = ours.fSeconds - ours.fHash.fRunSeconds - ours.fHash.fWaitSeconds;
        ioState.counters["transfer_cpu_s"] = ours.fTransfer.fRunSeconds;
        ioState.counters["reader_cpu_s"] = ours.fReader.fRunSeconds;
        ioState.counters["other_cpu_s"] = ours.fOtherCpuSeconds;
        ioState.counters["md5_cpu_s"] = md5Best.fCpuSeconds;
        ioState.counters["md5_wait_s"] = md5Best.fWaitSeconds;
        // 1: the whole body came over one request and connection.
        ioState.counters["requests"] = static_cast<double>(ourRequests);
        ioState.counters["cpu_ratio_vs_md5"] =
            ours.fHash.fRunSeconds > 0.0 ? md5Best.fCpuSeconds / ours.fHash.fRunSeconds : 0.0;
        // What ratio_vs_md5 would be had nothing kept the hashing thread off its processor.
        ioState.counters["ratio_without_waits"] = md5Best.fCpuSeconds / (ours.fSeconds - ours.fHash.fWaitSeconds);
    }
}

BENCHMARK(BM_Download1GBBesideCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

namespace
{
    // The anchor of the ratio row: MD5 alone over the same bytes, best of two as the download.
    void BM_MD5AloneSameBytes(benchmark::State& ioState)
    {
        tMD5Alone best;
        for (auto _ : ioState)
        {
            std::string digest;
            best = md5Alone(digest);
            const tMD5Alone second = md5Alone(digest);
            if (second.fSeconds < best.fSeconds)
                best = second;
            ioState.SetIterationTime(best.fSeconds);
        }
        ioState.counters["md5_cpu_s"] = best.fCpuSeconds;
        ioState.counters["md5_wait_s"] = best.fWaitSeconds;
        ioState.SetBytesProcessed(static_cast<int64_t>(kBytes));
    }
}
BENCHMARK(BM_MD5AloneSameBytes)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    return QVRBench::runWithRatios(argc, argv,
                                   {{"download 1 GB + MD5", "BM_Download1GBBesideCurl/iterations:1/manual_time",
                                     "BM_MD5AloneSameBytes/iterations:1/manual_time", QVRBench::eCompare::eSpeed,
                                     ">= 0.9x"}});
}
