#include "TQACTables.h"

#include <cmath>

namespace
{
    struct cTables
    {
        std::array<float, kTQACTableSize> fStep{};
        std::array<float, kTQACTableSize> fBase{};

        cTables()
        {
            // The power is rounded to single before the single-precision reciprocal; stored files
            // were made with exactly these values, which are not always the nearest to 2^-x.
            for (int i = 0; i < kTQACTableSize; ++i)
            {
                const float x = static_cast<float>(std::pow(2.0, (i - 30) / 10.0));
                fStep[i] = 1.0f / x;
            }
            // 16 octaves of magnitude below 1.0, each sign mirrored exactly around index 128.
            const double unit = std::pow(2.0, -16.0);
            fBase[0] = 0.0f;
            for (int i = 1; i < 128; ++i)
                fBase[i] = static_cast<float>(-std::pow(2.0, (128 - i) / 7.9375) * unit);
            for (int i = 128; i < kTQACTableSize; ++i)
                fBase[i] = static_cast<float>(std::pow(2.0, (i - 128) / 7.9375) * unit);
        }
    };

    const cTables& tables()
    {
        static const cTables sTables;
        return sTables;
    }
}

const std::array<float, kTQACTableSize>& kTQACStepTable() { return tables().fStep; }
const std::array<float, kTQACTableSize>& kTQACBaseTable() { return tables().fBase; }
