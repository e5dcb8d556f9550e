// Downloads one URL into a file in a process of its own and prints the MD5:
//   http_download_child <url> <file> <app folder holding cacert.pem> <resume 0|1> [file size limit]
// With a limit, writing past that many bytes fails as on a full disk.

#include "FakeTavrinGlobals.h"
#include "platform/os/FileSizeLimit.h"
#include "tavrin/globals/Progress.h"
#include "tavrin/net/TavrinDownload.h"

#include <iostream>
#include <memory>
#include <string>

namespace
{
    class cQuietProgress : public Model::iProgress
    {
    public:
        void setProgress(float, uint64_t, uint64_t, const std::string&, int32_t, int32_t, const std::string&) override {}
    };
}

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6)
    {
        std::cerr << "usage: http_download_child <url> <file> <app folder> <resume 0|1> [file size limit]\n";
        return 2;
    }
    try
    {
        std::unique_ptr<QVR::OS::cScopedFileSizeLimit> limit;
        if (argc == 6)
        {
            limit = std::make_unique<QVR::OS::cScopedFileSizeLimit>(std::stoull(argv[5]));
            if (!limit->isActive())
            {
                std::cerr << "the file size limit could not be set\n";
                return 3;
            }
        }
        QVR::Test::cScopedTavrinGlobals globals(std::make_shared<QVR::Test::cFakeTavrinGlobals>(argv[3]));
        cDownloadManager manager("");
        cQuietProgress progress;
        std::cout << manager.StartDownload(&progress, argv[1], argv[2], std::string(argv[4]) == "1") << std::endl;
        return 0;
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
