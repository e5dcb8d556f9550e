// 1 GB from a local server: the download manager (transfer thread, ring, file and MD5) beside
// `curl -o` of the same URL, in the same run. Reported: MB/s of each and their ratio; also against
// `curl -o` followed by `md5sum`, which gives the caller the same result the manager does, and
// against MD5 alone over the same bytes in memory (ratio_vs_md5: 1.0 = the download with its file
// and hash runs as fast as hashing alone).

#include "BenchRatioReporter.h"
#include "FakeTavrinGlobals.h"
#include "LocalHttpServer.h"
#include "tavrin/globals/Progress.h"
#include "tavrin/net/TavrinDownload.h"

#include <benchmark/benchmark.h>
#include <boost/process.hpp>
#include <openssl/evp.h>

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

    // MD5 of the served content, made piece by piece; only the hashing is timed.
    double md5AloneSeconds(std::string& oDigest)
    {
        const uint64_t piece = 16 * 1024 * 1024;
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex(context, EVP_md5(), nullptr);
        double seconds = 0;
        for (uint64_t done = 0; done < kBytes; done += piece)
        {
            const std::string bytes =
                QVR::Test::cLocalHttpServer::generatedContent(done, std::min(piece, kBytes - done));
            seconds += secondsFor([&] { EVP_DigestUpdate(context, bytes.data(), bytes.size()); });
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
        return seconds;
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

        double ours = 1e9;
        double theirs = 1e9;
        double theirsWithHash = 1e9;
        double md5Alone = 1e9;
        for (auto _ : ioState)
        {
            // Alternate, best of two each, so neither side profits from a warm cache alone.
            for (int round = 0; round < 2; ++round)
            {
                std::string expected;
                md5Alone = std::min(md5Alone, md5AloneSeconds(expected));
                std::filesystem::remove(target);
                std::string md5;
                const double ourSeconds = secondsFor([&] { md5 = manager.StartDownload(&progress, url, target, false); });
                ours = std::min(ours, ourSeconds);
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
            ioState.SetIterationTime(ours);
        }
        ioState.SetBytesProcessed(static_cast<int64_t>(kBytes));
        std::filesystem::remove_all(folder);
        ioState.counters["manager_MBps"] = kBytes / ours / 1e6;
        ioState.counters["curl_MBps"] = kBytes / theirs / 1e6;
        ioState.counters["curl_md5sum_MBps"] = kBytes / theirsWithHash / 1e6;
        ioState.counters["ratio_vs_curl"] = theirs / ours;
        ioState.counters["ratio_vs_curl_md5sum"] = theirsWithHash / ours;
        ioState.counters["md5_alone_MBps"] = kBytes / md5Alone / 1e6;
        ioState.counters["ratio_vs_md5"] = md5Alone / ours;
    }
}

BENCHMARK(BM_Download1GBBesideCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

namespace
{
    // The anchor of the ratio row: MD5 alone over the same bytes, best of two as the download.
    void BM_MD5AloneSameBytes(benchmark::State& ioState)
    {
        for (auto _ : ioState)
        {
            std::string digest;
            const double first = md5AloneSeconds(digest);
            ioState.SetIterationTime(std::min(first, md5AloneSeconds(digest)));
        }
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
