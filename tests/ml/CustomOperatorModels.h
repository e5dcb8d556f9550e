#pragma once
// Random small models of the custom operators the interpreter runs (AudioSpectrogram, Mfcc, the two
// chained, NumericVerify and TFLite_Detection_PostProcess), their options written as the flexbuffer
// maps converters write, for the tests against TensorFlow Lite and the model file fuzz corpus. A seed
// gives the same model every time.

#include "RandomOperatorModels.h"

#include <cstdint>
#include <string>
#include <vector>

namespace QVR::Test
{
    enum class eCustomModel
    {
        Spectrogram,
        Mfcc,
        SpectrogramThenMfcc,
        NumericVerify,
        DetectionFast,
        DetectionRegular,
    };
    // Every kind above.
    const std::vector<eCustomModel>& allCustomModels();

    // The graph inputs' ranges are those of the values the operators expect (a spectrum's powers are
    // positive, scores lie in [0, 1]); an int32 input gets its one value as its range.
    cRandomModel writeCustomModel(eCustomModel iKind, uint32_t iSeed);

    // A flexbuffer map of whole numbers, reals and flags, as a converter stores custom options.
    struct cFlexEntry
    {
        std::string fKey;
        enum eKind { Integer, Real, Flag } fKind;
        double fValue;
    };
    std::vector<uint8_t> flexMap(const std::vector<cFlexEntry>& iEntries);
}
