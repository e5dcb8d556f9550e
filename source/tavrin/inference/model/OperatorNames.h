#pragma once
// The names of the model file format's builtin operators, so that a refusal says which operator it is.

#include <cstdint>

namespace Inference
{
    // The operator's name as the file format spells it ("CONV_2D"); null for a code it does not define.
    const char* builtinOperatorName(int32_t iCode);
}
