/*
 * Turns a stereo buffer into reverberated sound in place and maps normalised settings to network
 * coefficients and readable text. Process handles bypass and silence, then ProcessCore cuts the
 * buffer into slices of at most 64 frames, resamples them when fReduction is above 0, and
 * runNetwork hands a mono sum to the chosen algorithm. Settings arrive through SetParam as values
 * from 0 to 1, and SetInternalParam derives gains from them that also depend on the algorithm,
 * fScale and fInternalRate. Resume derives the internal rate and sets up the network, so it has to
 * run before audio does; leaving bypass triggers it.
 */
#include "ReverbPlug.h"
#include "PlugMath.h"

#include "platform/audio/AudioBatch.h"
#include "platform/common/MathConstants.h"
#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <locale>
#include <sstream>

namespace
{
    constexpr int kStateCount = 100;

    const float kBiquadFrequencies[10] = {1600.0f,    1603.0f,   7127.19f,  6381.352f, 5656.8545f,
                                          5064.883f,  7162.8257f, 6349.604f, 5685.1387f, 5039.684f};

    // The comparison is false for NaN, so NaN becomes 0 instead of reaching the coefficients.
    float clampUnit(float iValue) { return iValue >= 0.0f ? std::min(iValue, 1.0f) : 0.0f; }
    using QVR::Plugs::power;

    std::string formatFixed(double iValue, int iDecimals)
    {
        char text[64];
        std::snprintf(text, sizeof(text), "%.*f", iDecimals, iValue);
        return text;
    }
    // The number at the start of the text ('.' as the decimal point); a null text reads as -1.
    double parseNumber(const char* iText)
    {
        if (iText == nullptr)
            return -1.0;
        // Reads at most 255 characters, so a long or unterminated text is not scanned further.
        std::istringstream in(std::string(iText, strnlen(iText, 255)));
        in.imbue(std::locale::classic());
        double value = 0.0;
        if (!(in >> value))
            return 0.0;
        return value;
    }
}

void cVerbBiquad::Design()
{
    const float w = static_cast<float>(QVR::Math::kTwoPi * fFrequency / fSampleRate);
    const float alpha = std::sin(w) / (2.0f * fQ);
    fA0 = 1.0f + alpha;
    // Everything is divided by fA0, so step() needs no division. The numerator is the denominator
    // in reverse order, which gives equal gain at all frequencies and changes only the phase; fB2
    // therefore comes out as 1.
    fA1 = fB1 = -2.0f * std::cos(w) / fA0;
    fA2 = fB0 = (1.0f - alpha) / fA0;
    fB2 = (1.0f + alpha) / fA0;
    // Clearing the history keeps output made with old coefficients from feeding the new ones, but
    // it also means a Design during playback cuts the filter's tail.
    std::fill(fX, fX + 3, 0.0f);
    std::fill(fY, fY + 3, 0.0f);
}

PSPVerbPlugIn::PSPVerbPlugIn(int iAlgorithm) : fAlgorithm(iAlgorithm)
{
    // The plug owns both blocks, and since copying is deleted each is freed once. Both are zeroed
    // here so that no network starts on leftover memory.
    fMemory = static_cast<float*>(Block::allocAlignedStorage(sizeof(float) * (kRingSize + 64)));
    std::memset(fMemory, 0, sizeof(float) * (kRingSize + 64));
    fStates = static_cast<float*>(Block::allocAlignedStorage(sizeof(float) * kStateCount));
    std::memset(fStates, 0, sizeof(float) * kStateCount);
    for (int i = 0; i < 10; ++i)
    {
        fBiquads[i].fFrequency = kBiquadFrequencies[i];
        fBiquads[i].fQ = i < 2 ? 1.2f : 0.5f;
        fBiquads[i].Design();
    }
    // Decay, damping and diffusion start in the middle until a chain sets them.
    SetInternalParam(0, fDecay);
    SetInternalParam(1, fDamp);
    SetInternalParam(2, fDiffusion);
}

PSPVerbPlugIn::~PSPVerbPlugIn()
{
    // The free function takes the address of a void pointer, and a float** does not convert to
    // void**, hence the local copies.
    void* memory = fMemory;
    Block::freeAlignedStorage(&memory);
    void* states = fStates;
    Block::freeAlignedStorage(&states);
}

int PSPVerbPlugIn::GetParamIndex(const std::string& iName)
{
    if (iName == "Algorithm")
        return eParam_Algorithm;
    if (iName == "Decay")
        return eParam_Decay;
    if (iName == "Damp")
        return eParam_Damp;
    if (iName == "Diffusion")
        return eParam_Diffusion;
    return -1;
}

bool PSPVerbPlugIn::GetParamText(int iIndex, float iValue, std::string* oText)
{
    // Public index 0 is the algorithm, so the internal index is one lower. Asking for the
    // algorithm's text passes -1, which clears the string.
    GetParamDisplay(iIndex - 1, oText, iValue);
    return true;
}

bool PSPVerbPlugIn::decayTime(float iDecay, float* oSeconds) const
{
    const float x = iDecay;
    switch (fAlgorithm)
    {
    // A decay from 0 to 1 spans 0.25 to 1 s here, 0.5 to 10 s for the room, 0.75 to 15 s for the
    // hall and 0.5 to 30 s for the plate. At 0.5 the ambience gives 0.25 * 2 = 0.5 s.
    // ParseParamText holds the inverse, so change the two together.
    case eAlgorithm_Ambience: *oSeconds = 0.25f * power(4.0f, x); return true;
    case eAlgorithm_Room: *oSeconds = 0.5f * power(20.0f, power(x, 1.4285715f)); return true;
    case eAlgorithm_Hall: *oSeconds = 0.75f * power(20.0f, power(x, 1.5623989f)); return true;
    case eAlgorithm_Plate: *oSeconds = 0.5f * power(60.0f, power(x, 1.5623989f)); return true;
    default: return false;
    }
}

void PSPVerbPlugIn::GetParamDisplay(int iInternalIndex, std::string* oText, float iValue)
{
    if (iInternalIndex == 0)
    {
        float seconds = 0.0f;
        if (decayTime(iValue, &seconds))
            *oText = formatFixed(seconds, 3);
    }
    else if (iInternalIndex == 1 || iInternalIndex == 2)
        *oText = formatFixed(static_cast<double>(iValue) * 100.0, 0);
    else
        oText->clear();
}

float PSPVerbPlugIn::ParseParamText(int iInternalIndex, const char* iText)
{
    const double number = parseNumber(iText);
    if (iInternalIndex == 1 || iInternalIndex == 2)
        return static_cast<float>(std::min(std::max(number, 0.0), 100.0) * 0.01);
    if (iInternalIndex != 0)
        return 0.0f;
    // Clamping to the range of decayTime keeps each logarithm at about 0 or above; a negative one
    // raised to a fractional power would give NaN. For the hall, 20 s is clamped to 15, and
    // log(20) / log(20) gives 1.
    const auto clampTime = [&](double iLow, double iHigh) { return std::min(std::max(number, iLow), iHigh); };
    switch (fAlgorithm)
    {
    case eAlgorithm_Ambience: return static_cast<float>(std::log(4.0 * clampTime(0.25, 1.0)) / std::log(4.0));
    case eAlgorithm_Room:
        return static_cast<float>(std::pow(std::log(2.0 * clampTime(0.5, 10.0)) / std::log(20.0), 0.7));
    case eAlgorithm_Hall:
        return static_cast<float>(std::pow(std::log(1.3333334 * clampTime(0.75, 15.0)) / std::log(20.0), 0.6400414));
    case eAlgorithm_Plate:
        return static_cast<float>(std::pow(std::log(2.0 * clampTime(0.5, 30.0)) / std::log(60.0), 0.6400414));
    default: return 0.0f;
    }
}

float PSPVerbPlugIn::GetInternalParam(int iInternalIndex)
{
    switch (iInternalIndex)
    {
    case 0: return fDecay;
    case 1: return fDamp;
    case 2: return fDiffusion;
    default: return 0.0f;
    }
}

void PSPVerbPlugIn::GetInternalParamName(int iInternalIndex, std::string* oText)
{
    static const char* const kNames[3] = {"Decay", "Damp", "Diffusion"};
    if (iInternalIndex >= 0 && iInternalIndex < 3)
        *oText = kNames[iInternalIndex];
}

void PSPVerbPlugIn::SetInternalParam(int iInternalIndex, float iValue)
{
    const float value = clampUnit(iValue);
    switch (iInternalIndex)
    {
    case 0:
        fDecay = value;
        switch (fAlgorithm)
        {
        case eAlgorithm_Ambience:
            // The feedback is fixed for the ambience, and decay shapes the six output gains
            // instead. At 1 all are 0.3; at 0 each is half the one before: 0.3, 0.15, 0.075 and so
            // on.
            fFeedbackGain = 0.55f;
            // A change after the set-up uses 0.3 where the set-up uses 0.2; stored settings sound so.
            for (int k = 0; k < 6; ++k)
                fOutputGains[k] = 0.3f * power(power(0.5f, static_cast<float>(k)), 1.0f - value);
            break;
        // The divisor is larger than the base at full decay, so the gain stays below 1. With
        // fScale at 1 it runs from about 0.52 at decay 0 to 0.97 at decay 1.
        case eAlgorithm_Room: fFeedbackGain = power(power(1.0195f, std::sqrt(value)) / 1.0205f, fScale * 32.0f); break;
        case eAlgorithm_Hall:
            fFeedbackGain = power(power(1.0198f, std::sqrt(value)) / 1.0205f, 1.0f / (fScale * 0.25f));
            break;
        case eAlgorithm_Plate: fFeedbackGain = power(power(1.65f, std::sqrt(value)) / 1.7f, fScale * 0.5f); break;
        default: break;
        }
        break;
    case 1:
        fDamp = value;
        if (fAlgorithm == eAlgorithm_Ambience)
        {
            const float k0 = (1.0f - value) * 0.5f + 0.5f;
            // Entries 1 to 6 are repeated at 7 to 12, and entry 0 is not written. Higher j means a
            // higher power of k0, so a smaller coefficient whenever damping is above 0.
            for (int j = 1; j <= 6; ++j)
                fLowPassCoefficients[j] = fLowPassCoefficients[j + 6] = power(k0, static_cast<float>(j) * fScale / 5.0f);
        }
        else
            fDampingCoefficient = power((1.0f - value) * 0.8f + 0.2f, fInternalRate / 44100.0f);
        break;
    case 2: {
        fDiffusion = value;
        static const float kFactors[4] = {0.65f, 0.7f, 0.9f * 0.7f, 0.6f * 0.7f};
        // The check also guards the table, which has just four entries. A hall at 0.5 gets 0.5 *
        // 0.63 = 0.315.
        if (fAlgorithm >= 0 && fAlgorithm <= 3)
            fDiffusionCoefficient = value * kFactors[fAlgorithm];
        break;
    }
    default: break;
    }
}

void PSPVerbPlugIn::SetParam(int iIndex, float iValue)
{
    if (iIndex != eParam_Algorithm)
    {
        SetInternalParam(iIndex - 1, iValue);
        return;
    }
    const int algorithm = truncToInt32(iValue);
    if (algorithm == fAlgorithm)
        return;
    fAlgorithm = algorithm;
    // While bypassed only the number is stored; Resume sets up the network when bypass ends.
    if (!fBypass)
        setupNetwork();
}

void PSPVerbPlugIn::Prepare(float iSampleRate, int iMaxFrames, bool)
{
    Suspend();
    fSampleRate = iSampleRate;
    fMaxFrames = iMaxFrames;
    if (!fBypass)
        Resume();
}

void PSPVerbPlugIn::Reset()
{
    // Nothing needs resetting in bypass, because leaving it runs Resume anyway.
    if (fBypass)
        return;
    Suspend();
    Resume();
}

void PSPVerbPlugIn::Resume()
{
    for (cResampler& resampler : fResamplers)
        resampler = cResampler();
    fDecimatorPosition = fInterpolatorPosition = 63;

    float rate = fSampleRate;
    // Written as a negated comparison to catch NaN as well. Zero or infinity would keep one of the
    // loops below running forever, since doubling or halving does not change them.
    if (!(rate > 0.0f) || !std::isfinite(rate))
        rate = 44100.0f;
    while (rate > 192000.0f)
        rate *= 0.5f;
    while (rate < 19200.0f)
        rate *= 2.0f;
    // The network's rate ends up between 19200 and 66150 Hz: 44100 stays as it is, 96000 becomes
    // 48000 with a shift of 1, and 192000 becomes 48000 with a shift of 2.
    fReduction = rate > 132300.0f ? 2 : (rate > 66150.0f ? 1 : 0);
    fInternalRate = rate / static_cast<float>(1 << fReduction);
    if (fReduction > 0)
    {
        std::memset(fScratchIn, 0, sizeof(fScratchIn));
        std::memset(fScratchOut, 0, sizeof(fScratchOut));
    }
    for (cVerbBiquad& biquad : fBiquads)
    {
        biquad.Design();
        // The coefficients depend on the rate, so it must be stored before the Design that
        // follows.
        biquad.fSampleRate = fInternalRate;
        biquad.Design();
    }
    setupNetwork();
    // Starting at the limit lets the plug stay idle until the first block that is not silent.
    fSilentCounter = kSilentFrames;
}

void PSPVerbPlugIn::setupNetwork()
{
    switch (fAlgorithm)
    {
    case eAlgorithm_Ambience: SetupAmbience(); break;
    case eAlgorithm_Room: SetupRoom(); break;
    case eAlgorithm_Hall: SetupHall(); break;
    case eAlgorithm_Plate: SetupPlate(); break;
    default: break;
    }
}

void PSPVerbPlugIn::runNetwork(const float* iLeft, const float* iRight, float* oLeft, float* oRight, int iNumFrames)
{
    float input[64];
    // The sum is taken before any output is written, because the outputs may be the input buffers.
    // The local array limits a call to 64 frames.
    for (int i = 0; i < iNumFrames; ++i)
        input[i] = fStereoSum ? iLeft[i] + iRight[i] : iLeft[i];
    switch (fAlgorithm)
    {
    case eAlgorithm_Ambience: RunAmbience(input, oLeft, oRight, iNumFrames); break;
    case eAlgorithm_Room: RunRoom(input, oLeft, oRight, iNumFrames); break;
    case eAlgorithm_Hall: RunHall(input, oLeft, oRight, iNumFrames); break;
    case eAlgorithm_Plate: RunPlate(input, oLeft, oRight, iNumFrames); break;
    default: break;
    }
}

void PSPVerbPlugIn::ProcessCore(float* const* iInputs, float* const* oOutputs, int iNumFrames)
{
    // An algorithm outside 0..3 processes nothing at any rate: the buffers keep their input.
    if (fAlgorithm < 0 || fAlgorithm > 3)
        return;
    for (int start = 0; start < iNumFrames; start += 64)
    {
        const int n = std::min(64, iNumFrames - start);
        const float* inputs[2] = {iInputs[0] + start, iInputs[1] + start};
        float* outputs[2] = {oOutputs[0] + start, oOutputs[1] + start};
        if (fReduction == 0)
        {
            runNetwork(inputs[0], inputs[1], outputs[0], outputs[1], n);
            continue;
        }
        const int step = 1 << fReduction;
        const int m = n / step;
        // Both channels start from the same ring positions, so the advanced ones are kept aside
        // and stored after both are done.
        int decimatorPosition = fDecimatorPosition;
        int interpolatorPosition = fInterpolatorPosition;
        for (int c = 0; c < 2; ++c)
        {
            float* ring = fResamplers[c].fDecimator;
            int p = fDecimatorPosition;
            const auto x = [&](int k) { return ring[(p + k) & 63]; };
            for (int i = 0; i < m; ++i)
            {
                for (int k = 0; k < step; ++k)
                {
                    // The ring is filled backwards, so x(0) is the newest sample and x(k) the one
                    // k samples earlier. The mask wraps 0 - 1 to 63.
                    p = (p - 1) & 63;
                    ring[p] = inputs[c][i * step + k];
                }
                float y;
                if (fReduction == 1)
                {
                    // A symmetric half-band low-pass around x(7): the other odd offsets have zero
                    // weight and are left out. The weights add up to about 1.
                    y = static_cast<float>(-0.00346141 * (x(0) + x(14)));
                    y = static_cast<float>(y + 0.0392996 * (x(2) + x(12)));
                    y = static_cast<float>(y - 0.146707 * (x(4) + x(10)));
                    y = static_cast<float>(y + 0.61239 * (x(6) + x(8)));
                    y = static_cast<float>(0.5 * (y + x(7)));
                }
                else
                {
                    y = static_cast<float>(0.183443 * (x(3) + x(9)));
                    y = static_cast<float>(y + 0.516773 * (x(4) + x(8)));
                    y = static_cast<float>(y + 0.855737 * (x(5) + x(7)));
                    y = static_cast<float>(0.25 * (y + x(6)));
                }
                fScratchIn[c][i] = y;
            }
            decimatorPosition = p;
        }
        runNetwork(fScratchIn[0], fScratchIn[1], fScratchOut[0], fScratchOut[1], m);
        for (int c = 0; c < 2; ++c)
        {
            float* ring = fResamplers[c].fInterpolator;
            int q = fInterpolatorPosition;
            const auto s = [&](int k) { return ring[(q + k) & 63]; };
            float* out = outputs[c];
            for (int i = 0; i < m; ++i)
            {
                q = (q - 1) & 63;
                ring[q] = fScratchOut[c][i];
                if (fReduction == 1)
                {
                    float y = static_cast<float>(-0.00346141 * (s(0) + s(7)));
                    y = static_cast<float>(y + 0.0392996 * (s(1) + s(6)));
                    y = static_cast<float>(y - 0.146707 * (s(2) + s(5)));
                    y = static_cast<float>(y + 0.61239 * (s(3) + s(4)));
                    // The even output is interpolated halfway between s(4) and s(3); the odd one
                    // is s(3) unchanged.
                    out[2 * i] = y;
                    out[2 * i + 1] = s(3);
                }
                else
                {
                    // s(k) is y[n - k].
                    float y = static_cast<float>(-0.0531 * (s(4) + s(1)));
                    // The four outputs move in quarter steps: halfway from s(3) to s(2), three
                    // quarters of the way, s(2) itself, then a quarter of the way on to s(1).
                    out[4 * i] = static_cast<float>(y + 0.5621 * (s(3) + s(2)));
                    y = static_cast<float>(-0.015 * s(4));
                    y = static_cast<float>(y - 0.0744 * s(1));
                    y = static_cast<float>(y + 0.2351 * s(3));
                    out[4 * i + 1] = static_cast<float>(y + 0.8732 * s(2));
                    out[4 * i + 2] = s(2);
                    y = static_cast<float>(-0.015 * s(0));
                    y = static_cast<float>(y - 0.0744 * s(3));
                    y = static_cast<float>(y + 0.2351 * s(1));
                    out[4 * i + 3] = static_cast<float>(y + 0.8732 * s(2));
                }
            }
            interpolatorPosition = q;
        }
        fDecimatorPosition = decimatorPosition;
        fInterpolatorPosition = interpolatorPosition;
    }
}

void PSPVerbPlugIn::Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight)
{
    if (iBypass != fBypass)
    {
        if (iBypass)
            Suspend();
        else
            Resume();
        fBypass = iBypass;
    }
    if (iBypass)
        return;
    // Silent input still runs the network so that the tail can ring out, until the counter reaches
    // the limit.
    if (!*ioSilent)
        fSilentCounter = 0;
    else if (fSilentCounter >= kSilentFrames)
        return;
    float* right = ioRight != nullptr ? ioRight : ioLeft;
    float* inputs[2] = {ioLeft, right};
    ProcessCore(inputs, inputs, iNumFrames);
    // Counts consecutive quiet output frames, and one louder frame starts again from 0. With
    // silent blocks of 512 frames, four fully quiet ones reach 2048 and the fifth returns early.
    for (int i = 0; i < iNumFrames && fSilentCounter < kSilentFrames; ++i)
    {
        if (std::fabs(ioLeft[i]) + std::fabs(right[i]) < 1e-7f)
            ++fSilentCounter;
        else
            fSilentCounter = 0;
    }
    *ioSilent = false;
}
