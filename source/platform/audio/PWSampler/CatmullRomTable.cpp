/*
 * Computes the Catmull-Rom weights once, on the first call, and hands every later call the same
 * rows.
 */
#include "CatmullRomTable.h"

namespace Block
{
    namespace
    {
        struct cTable
        {
            tCatmullRomRow fRows[kCatmullRomRows];

            cTable()
            {
                for (int i = 0; i < kCatmullRomRows; ++i)
                {
                    // The four weights of a row sum to 1: row 0 is 0, 1, 0, 0 and row 128 is
                    // -0.0625, 0.5625, 0.5625, -0.0625.
                    const double m = i / 256.0;
                    fRows[i][0] = static_cast<float>(-0.5 * m * (1.0 - m) * (1.0 - m));
                    fRows[i][1] = static_cast<float>(1.5 * m * m * m - 2.5 * m * m + 1.0);
                    fRows[i][2] = static_cast<float>(-1.5 * m * m * m + 2.0 * m * m + 0.5 * m);
                    fRows[i][3] = static_cast<float>(-0.5 * m * m * (1.0 - m));
                }
            }
        };
    }

    const tCatmullRomRow* catmullRomTable()
    {
        static const cTable table;
        return table.fRows;
    }
}
