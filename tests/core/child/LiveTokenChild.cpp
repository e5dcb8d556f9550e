// Child program of the live-object token tests: registers eight objects and prints their tokens,
// one hexadecimal number a line.

#include "platform/common/LiveObjectRegistry.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <vector>

int main()
{
    auto object = std::make_shared<int>(1);
    std::vector<LiveObjects::cToken> tokens;
    for (int i = 0; i < 8; ++i)
    {
        tokens.emplace_back(object);
        std::printf("%016" PRIx64 "\n", tokens.back().get());
    }
    return 0;
}
