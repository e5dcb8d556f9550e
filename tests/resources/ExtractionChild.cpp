// Child program of the interrupted-extraction tests: unpacks an archive into a folder (both given
// as full paths), saying "extracting" before and "extracted" after on its standard output.
//   resources_extraction_child <archive> <destination>

#include "tavrin/resources/TavrinResources.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    cIOResourceInstance instance;
    std::printf("extracting\n");
    std::fflush(stdout);
    try
    {
        instance.extractFile("raw", argv[1], "raw", argv[2]);
    }
    catch (const std::exception& e)
    {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
    std::printf("extracted\n");
    return 0;
}
