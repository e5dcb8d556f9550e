// Downloads one URL into a file in a process of its own and prints the MD5:
//   http_download_child <url> <file> <app folder holding cacert.pem> <resume 0|1>

#include "FakeTavrinGlobals.h"
#include "tavrin/globals/Progress.h"
#include "tavrin/net/TavrinDownload.h"

#include <iostream>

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
    if (argc != 5)
    {
        std::cerr << "usage: http_download_child <url> <file> <app folder> <resume 0|1>\n";
        return 2;
    }
    try
    {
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
