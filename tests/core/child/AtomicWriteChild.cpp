// Child program of the leftover tests: replaces one file atomically again and again, each time with
// a different byte throughout, until it is killed; says "written <n>" after each replacement.
//   atomic_write_child <file> <bytes>

#include "platform/common/FileUtils.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    const std::string target = argv[1];
    const size_t size = std::stoull(argv[2]);
    for (unsigned round = 0;; ++round)
    {
        const std::string bytes(size, static_cast<char>('a' + round % 26));
        atomicWrite(std::filesystem::path(target), bytes.data(), bytes.size());
        std::printf("written %u\n", round);
        std::fflush(stdout);
    }
}
