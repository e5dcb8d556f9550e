// Child program of the cross-process lock tests: takes the resource lock named on the command
// line, says "held" on its standard output and keeps the lock until it is killed (or 30 s pass).

#include "tavrin/resources/TavrinResources.h"

#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    cIOResourceInstance instance;
    auto lock = instance.lockResource(argv[1], argv[2], 5000);
    std::printf("%s\n", lock ? "held" : "busy");
    std::fflush(stdout);
    if (!lock)
        return 1;
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
}
