#pragma once
// Where each operator's options live in a model file: the options table's union type and its
// fields. The reader and the writer of model files both follow this one layout.

#include "ModelGraph.h"

#include <vector>

namespace Inference
{
    enum class eOptionKind
    {
        Padding,     // byte: 0 SAME, 1 VALID -> fPaddingValid
        Byte,        // signed byte -> an int32 member
        Int32,
        Bool,        // unsigned byte -> a bool member
        Float,
        IntList,     // vector of int32
        FloatList,   // vector of float32
        Int64,
        String,      // a string -> a std::string member
        Bytes,       // vector of ubyte -> a std::vector<uint8_t> member
    };

    struct cOptionField
    {
        int fId;
        eOptionKind fKind;
        int32_t cOperatorOptions::*fInt = nullptr;
        bool cOperatorOptions::*fBool = nullptr;
        float cOperatorOptions::*fFloat = nullptr;
        std::vector<int32_t> cOperatorOptions::*fList = nullptr;
        int32_t fDefault = 0;  // for Byte, Int32 and Bool fields
        float fFloatDefault = 0.0f;
        std::vector<float> cOperatorOptions::*fFloats = nullptr;
        int64_t cOperatorOptions::*fInt64 = nullptr;
        std::string cOperatorOptions::*fString = nullptr;
        std::vector<uint8_t> cOperatorOptions::*fBytes = nullptr;
    };

    struct cOptionsLayout
    {
        uint8_t fUnionType = 0;  // 0: the operator has no options table
        std::vector<cOptionField> fFields;
        // The table is the operator's second options (builtin_options_2 and its type), which the
        // StableHLO operators use.
        bool fSecondUnion = false;
    };

    // The layout of an operator code; an empty one for codes without options.
    const cOptionsLayout& optionsLayout(int32_t iCode);

    // The name of an options table by its union type, in builtin_options or builtin_options_2, as
    // the file format spells it ("Conv2DOptions"); null for a type it does not define.
    const char* optionsTableName(uint8_t iType, bool iSecondUnion);
}
