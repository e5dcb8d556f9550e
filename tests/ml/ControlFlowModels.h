#pragma once
// Models with subgraphs, for the control-flow tests, the comparison with TensorFlow Lite and the
// fuzz corpus: a counting WHILE, a WHILE whose values grow each round, an IF between two branches
// and a CALL_ONCE.

#include <cstdint>
#include <vector>

namespace QVR::Test
{
    // Inputs: counter (int32 [1]), values (float [iWidth]). While counter < iLimit: counter + 1,
    // values * 2 (values + values). Outputs: the counter and the values. iLimit below 0 never
    // stops (the condition compares with the counter minus one).
    std::vector<uint8_t> countingWhileModel(int32_t iLimit, int32_t iWidth = 3);

    // Inputs: counter (int32 [1]), values (float [1, 2]). While counter < iLimit: counter + 1, values
    // joined with a row [counter, counter] along axis 0: after n rounds the values are [1 + n, 2].
    // Output: RELU of the values, or with iReshapeTo the values reshaped to those dimensions.
    std::vector<uint8_t> growingWhileModel(int32_t iLimit, const std::vector<int32_t>& iReshapeTo = {});

    // Inputs: choice (bool [1]), x (float [4]). IF choice: x + x, else x * x; then RELU (or, with
    // iReshapeTo, a RESHAPE to those dimensions). With iOtherShape the else branch gives x joined to
    // itself ([8]).
    std::vector<uint8_t> choosingIfModel(bool iOtherShape, const std::vector<int32_t>& iReshapeTo = {});

    // CALL_ONCE of subgraph 1 (ADD of two constants into its tensor 2), then out = x + x.
    std::vector<uint8_t> callOnceModel();

    // x [2, 5] -> STABLEHLO_COMPOSITE "odml.scaled" (its decomposition subgraph: LOGISTIC(x * x + x),
    // its attributes a flexbuffer map) -> y.
    std::vector<uint8_t> compositeModel();

    // x [3, 10] and k (int32) -> TOPK_V2 -> values + values and indices + indices, [3, iK] in the file.
    std::vector<uint8_t> runTimeTopKModel(int32_t iK);
}
