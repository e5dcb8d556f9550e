#pragma once
// Moving values between quantised tensors and their float copies: real = scale * (q - zero point),
// and back by rounding to nearest (halves away from zero) and clamping to the stored type's range.

#include "Tensor.h"

namespace Inference
{
    inline bool isQuantisedType(eTensorType iType) { return iType == eTensorType::Int8 || iType == eTensorType::UInt8; }

    // int8, uint8, int16, int32 and int64 with scales (int32 and int64: the biases of quantised
    // models); without them they are plain integers.
    bool holdsQuantisedValues(const cTensor& iTensor);

    // A tensor of the same name, dimensions and constness that holds real values: float32 for a
    // quantised tensor, else of the tensor's own type; no storage yet.
    cTensor dequantisedShape(const cTensor& iTensor);

    // Copies the values of one tensor into another of the same element count, dequantising or
    // quantising when exactly one of them holds quantised values.
    void copyOperand(const cTensor& iFrom, cTensor& ioTo);
}
