#pragma once
// The highest version of each builtin operator this runtime runs. An operator's version is raised
// whenever it gains an option or a form (a tensor type, a quantisation): a model that asks for a
// later one may need what the runtime would not read, so the reader refuses it.

#include <cstdint>

namespace Inference
{
    // 0 for a code this runtime has no kernel of (the interpreter refuses such operators by name).
    int32_t highestOperatorVersion(int32_t iCode);
}
