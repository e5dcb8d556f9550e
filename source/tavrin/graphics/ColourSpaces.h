#pragma once
// Conversions between sRGB and the perceptual hue-saturation models Okhsl and Okhsv built on the
// Oklab colour space, in single precision as their reference formulas define them. sRGB
// components are 0..1 here; hue is in turns (0..1). Inputs are not clamped: values outside the
// ranges extrapolate.

namespace QVR::Colour
{
    struct cRGB
    {
        float r, g, b;
    };
    struct cLab
    {
        float L, a, b;
    };
    // Hue, saturation and lightness (Okhsl) or value (Okhsv).
    struct cHSX
    {
        float h, s, x;
    };

    float srgbTransfer(float iLinear);
    float srgbTransferInverse(float iEncoded);
    cLab linearSrgbToOklab(const cRGB& iLinear);
    cRGB oklabToLinearSrgb(const cLab& iLab);
    // The lightness estimate that keeps dark steps perceptually even, and its inverse.
    float toe(float iL);
    float toeInverse(float iL);

    // Greys (chroma below 1e-6) get hue 0 and saturation 0.
    cHSX srgbToOkhsl(const cRGB& iRgb);
    cHSX srgbToOkhsv(const cRGB& iRgb);
    // Lightness 1 gives white and 0 black before anything else; value 0 gives black.
    cRGB okhslToSrgb(const cHSX& iHsl);
    cRGB okhsvToSrgb(const cHSX& iHsv);
}
