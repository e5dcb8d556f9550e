// The 31 scale types that map a parameter's raw value to its range.

#include "LogUtils.h"
#include "ModelMeta.h"
#include "NumericUtils.h"

#include <algorithm>
#include <cmath>

namespace Model
{
    namespace
    {
        float linear(float iX, const cScaleRecord& iScale) { return iScale.fMin + (iScale.fMax - iScale.fMin) * iX; }

        float exponential(float iX, const cScaleRecord& iScale)
        {
            return iScale.fMin * std::pow(iScale.fMax / iScale.fMin, iX);
        }

        float exponentialToZero(float iX, const cScaleRecord& iScale)
        {
            const float min = iScale.fMin;
            const float max = iScale.fMax;
            const float fade = std::fabs(max) > std::fabs(min) ? iX : 1.0f - iX;
            const float e = min * std::pow(max / min, iX) * fade;
            if (max >= 0.0f)
                return std::min(std::max(e, 0.0f), std::max(min, max));
            const float limited = std::max(e, std::min(min, max));
            return limited < 0.0f ? limited : 0.0f;
        }

        float squared(float iX, const cScaleRecord& iScale)
        {
            const float a = signedSqrt(iScale.fMin);
            const float b = signedSqrt(iScale.fMax);
            const float y = a + (b - a) * iX;
            return y * std::fabs(y);
        }

        float cubed(float iX, const cScaleRecord& iScale)
        {
            const float a = std::cbrt(iScale.fMin);
            const float b = std::cbrt(iScale.fMax);
            const float y = a + (b - a) * iX;
            return y * y * y;
        }

        float skewedWith(float iX, const cScaleRecord& iScale, float iP1)
        {
            const float y = iP1 * iX / ((2.0f * iP1 - 1.0f) * iX + 1.0f - iP1);
            return linear(y, iScale);
        }

        float exponentialWithLinearEnds(float iX, const cScaleRecord& iScale)
        {
            if (iX < 0.04f)
                iX = (iX - 0.04f) * 5.6f + 0.04f;
            else if (iX >= 0.96f)
                iX = (iX - 0.96f) * 3.3f + 0.96f;
            return exponential(iX, iScale);
        }

        float softCurve(float iX, const cScaleRecord& iScale)
        {
            const float x2 = iX * iX;
            return linear(0.35f * x2 / (1.0f - 0.3f * x2 - 0.35f), iScale);
        }

        float faderGainLong(float iX)
        {
            if (iX < 0.01f)
                return 0.0f;
            const float b = std::min(iX, 4.0f);
            return std::pow(10.0f, (40.0f * b - 29.0f - 1.0f / b) / 20.0f);
        }

        float faderGainShort(float iX)
        {
            if (iX < 0.005f)
                return 0.0f;
            const float b = std::min(iX, 4.0f);
            return std::pow(10.0f, (18.0f * b - 7.0f - 1.0f / b) / 20.0f);
        }

        float threePoint(float iX, const cScaleRecord& iScale)
        {
            return skewedWith(iX, iScale, (iScale.fP1 - iScale.fMin) / (iScale.fMax - iScale.fMin));
        }

        float labelValue(float iX, const tLabels* iLabels)
        {
            if (iLabels == nullptr || iLabels->size() < 2)
                return iX;
            const float x = std::min(std::max(iX, 0.0f), 1.0f);
            const size_t index = static_cast<size_t>(x * static_cast<float>(iLabels->size() - 1) + 0.5f);
            return (*iLabels)[std::min(index, iLabels->size() - 1)].fValue;
        }

        float faderLevelLong(float iX)
        {
            iX = std::max(iX, 0.0f);
            if (iX > 4.0f)
                return 130.75f;
            return 40.0f * iX - 29.0f - 1.0f / iX;
        }

        float faderLevelShort(float iX)
        {
            iX = std::max(iX, 0.0f);
            if (iX > 4.0f)
                return 64.75f;
            return 18.0f * iX - 7.0f - 1.0f / iX;
        }

        float scaleOfBaseType(int iType, float iX, const cScaleRecord& iScale, const tLabels* iLabels)
        {
            switch (iType)
            {
                case 0: return linear(iX, iScale);
                case 1: return exponential(iX, iScale);
                case 2: return exponentialToZero(iX, iScale);
                case 3: return squared(iX, iScale);
                case 4: return cubed(iX, iScale);
                case 5: return skewedWith(iX, iScale, iScale.fP1);
                case 6: return exponentialWithLinearEnds(iX, iScale);
                case 7: return softCurve(iX, iScale);
                case 8: return faderToGain(iX);
                case 9: return faderGainLong(iX);
                case 10: return faderGainShort(iX);
                case 11: return threePoint(iX, iScale);
                case 25:
                case 27: return linear(iX, iScale);
                case 28: return labelValue(iX, iLabels);
                case 29: return faderLevelLong(iX);
                case 30: return faderLevelShort(iX);
                default: return iX;  // 24, 26: identity
            }
        }

        float scaleByType(float iX, const cScaleRecord& iScale, const tLabels* iLabels)
        {
            if (iScale.fType >= 12 && iScale.fType <= 23)
            {
                const float subRange = iScale.fP2 + (iScale.fP3 - iScale.fP2) * iX;
                return scaleOfBaseType(iScale.fType - 12, subRange, iScale, iLabels);
            }
            return scaleOfBaseType(iScale.fType, iX, iScale, iLabels);
        }

        float inverseLinear(float iY, const cScaleRecord& iScale, const tLabels*)
        {
            return (iY - iScale.fMin) / (iScale.fMax - iScale.fMin);
        }

        float inverseIdentity(float iY, const cScaleRecord&, const tLabels*) { return iY; }

        float inverseLabels(float iY, const cScaleRecord&, const tLabels* iLabels)
        {
            if (iLabels == nullptr || iLabels->size() < 2)
                return iY;
            for (size_t k = 0; k < iLabels->size(); ++k)
            {
                if (std::fabs((*iLabels)[k].fValue - iY) < 0.0001f)
                    return static_cast<float>(k) / static_cast<float>(iLabels->size() - 1);
            }
            LOG_INFO("MSOR not found!");
            return 0.0f;
        }
    }

    void chooseScaleFunctions(cScaleRecord& ioScale)
    {
        ioScale.fFunction = &scaleByType;
        switch (ioScale.fType)
        {
            case 0: ioScale.fInverse = &inverseLinear; break;
            case 24:
            case 26: ioScale.fInverse = &inverseIdentity; break;
            case 28: ioScale.fInverse = &inverseLabels; break;
            default: ioScale.fInverse = nullptr; break;
        }
    }

    float cScaleTypeData::scale(float iValue) const
    {
        return fScale.fFunction ? fScale.fFunction(iValue, fScale, fLabels.get()) : iValue;
    }

    float cMetaData::scale(float iRaw) const
    {
        return fScale.fFunction ? fScale.fFunction(iRaw, fScale, fLabels.get()) : iRaw;
    }

    float cMetaData::unscale(float iScaled) const
    {
        return fScale.fInverse ? fScale.fInverse(iScaled, fScale, fLabels.get()) : iScaled;
    }

    float cMetaData::displayScale(float iRaw) const { return fDisplayScale ? fDisplayScale->scale(iRaw) : scale(iRaw); }
}
