#pragma once
// The delay tables of the reverb networks: times in seconds or milliseconds, comb and tap
// frequencies in Hz, and the plate's segment lengths in table units.

namespace ReverbTables
{
    // Ambience: early taps heard through the first input copy (s).
    constexpr float kAmbienceT1[18] = {
        0.01931f, 0.00723f, 0.01571f, 0.03731f, 0.02793f, 0.0412f, 0.05831f, 0.05314f, 0.05921f, 0.07231f, 0.06243f,
        0.06853f, 0.08531f, 0.07745f, 0.08543f, 0.09731f, 0.09269f, 0.1f,
    };
    // Ambience: early taps heard through the second input copy (s).
    constexpr float kAmbienceT2[18] = {
        0.02031f, 0.00731f, 0.01511f, 0.03931f, 0.02693f, 0.0422f, 0.06031f, 0.05414f, 0.05821f, 0.07131f, 0.06143f,
        0.06953f, 0.08331f, 0.07845f, 0.08443f, 0.09831f, 0.09369f, 0.099f,
    };
    // Ambience: the 36 all-pass delays, three per lane (s).
    constexpr float kAmbienceT3[36] = {
        0.0077044f, 0.00544782f, 0.0009156407f, 0.0076044f, 0.00537711f, 0.001025651f, 0.0087506f, 0.006187594f,
        0.0009295091f, 0.0083506f, 0.005904751f, 0.001126296f, 0.0104698f, 0.007403248f, 0.001244299f, 0.0100698f,
        0.007120407f, 0.001358174f, 0.0073044f, 0.005164978f, 0.0008681022f, 0.0072044f, 0.005094268f,
        0.0009717007f, 0.0077506f, 0.005480488f, 0.0008232867f, 0.0073506f, 0.005197647f, 0.0009914195f, 0.0114698f,
        0.008110354f, 0.001363145f, 0.0110698f, 0.007827512f, 0.00149305f,
    };
    // Room: comb lengths (ms).
    constexpr float kRoomCombs[16] = {
        31.795645f, 46.14467f, 33.68631f, 48.888573f, 35.689404f, 51.79564f, 37.811607f, 54.87557f, 31.74802f,
        46.213993f, 33.635857f, 48.962017f, 35.63595f, 51.87345f, 37.754974f, 54.958008f,
    };
    // Room: output taps inside the combs (ms).
    constexpr float kRoomTaps[16] = {
        11.159383f, 10.410482f, 16.137794f, 16.757023f, 21.794815f, 27.905098f, 35.19907f, 38.3042f, 11.215886f,
        10.385396f, 16.168127f, 16.651852f, 21.883652f, 27.791044f, 35.299255f, 38.3042f,
    };
    // Room: all-pass lengths (ms).
    constexpr float kRoomAllPasses[8] = {
        9.5512495f, 3.578475f, 6.980625f, 2.696475f, 9.1762495f, 3.953475f, 7.130625f, 2.546475f,
    };
    // Hall: comb frequencies (Hz).
    constexpr float kHallCombs[20] = {
        160.1219f, 179.7307f, 195.9977f, 201.7409f, 213.737f, 157.825f, 167.2098f, 177.1526f, 187.6866f, 198.8471f,
        162.4509f, 182.345f, 198.8486f, 204.6753f, 216.8459f, 160.1207f, 169.6419f, 179.7293f, 190.4166f, 201.7394f,
    };
    // Hall: output tap frequencies (Hz).
    constexpr float kHallTaps[20] = {
        192.5f, 236.5f, 369.6f, 367.4f, 409.2f, 169.6f, 210.6f, 424.5f, 405.2f, 579.6f, 192.81f, 238.05f, 366.5f,
        371.12f, 413.85f, 169.6f, 210.29f, 423.57f, 403.34f, 576.5f,
    };
    // Hall: all-pass lengths (units of the all-pass factor).
    constexpr float kHallAllPasses[6] = {
        12.235f, 4.7713f, 9.5075f, 12.735f, 4.1713f, 9.2075f,
    };
    // Plate: the length of the segment that ends at each entry (table units).
    constexpr float kPlateSegments[81] = {
        0.0f, 3.364663f, 4.983749f, 8.120729f, 3.314067f, 5.009048f, 8.146028f, 60.0f, 1.581139f, 61.75813f,
        1.62747f, 63.56779f, 1.675158f, 65.43047f, 1.724244f, 67.34772f, 1.774768f, 69.32116f, 1.826773f, 71.35242f,
        1.880302f, 73.44321f, 1.935399f, 75.59526f, 1.99211f, 77.81037f, 2.050483f, 80.09039f, 2.110567f, 82.43722f,
        2.172411f, 60.6f, 1.59695f, 61.15813f, 1.611658f, 64.16779f, 1.69097f, 64.83047f, 1.708433f, 67.94772f,
        1.79058f, 68.72116f, 1.810962f, 71.95242f, 1.86449f, 72.84322f, 1.95121f, 76.19527f, 2.007921f, 77.21037f,
        2.034672f, 80.69039f, 2.126379f, 81.83722f, 2.1566f, 1.965f, 2.175f, 3.315f, 3.855f, 1.95f, 2.19f, 3.345f,
        3.825f, 21.4f, 6.525f, 2.325f, 8.4f, 2.04f, 0.255f, 0.45f, 1.71f, 11.895f, 21.4f, 6.6f, 2.235f, 8.43f,
        1.95f, 0.3f, 0.585f, 1.5f, 12.03f,
    };
}
