/*
 * Fills the series that the painter draws, from one of two sources. buildPeaks() reduces audio
 * samples to one peak per point, while the constructor reads published values from a model store
 * through arrays of ids. Values from the store pass through gain first and shaping second, and
 * marker values keep their integer part through both. Beside the series, both sources set the
 * ring's head, and an offset that is used when bars are placed.
 */
#include "WaveformDrawing.h"

#include "platform/common/Exceptions.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/NumericUtils.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace WaveformDrawing
{
    eWaveformStyle waveformStyleFromInt(int iValue)
    {
        if (iValue < eWaveformStyle_mix || iValue > eWaveformStyle_linebars)
            THROW(std::runtime_error("eWaveformStyle: No such style value!"));
        return eWaveformStyle(iValue);
    }

    std::string waveformStyleToString(eWaveformStyle iStyle)
    {
        // Indexed directly by the style value, so the names must stay in the order of the
        // enumerators.
        static const char* const kNames[] = {"mix",           "left",    "right",         "separate",
                                             "transient",     "gaincurve", "halfwave",    "markselection",
                                             "twolfos",       "twogaincurves", "linebars"};
        if (iStyle < eWaveformStyle_mix || iStyle > eWaveformStyle_linebars)
            return "unkown eWaveformStyle";
        return kNames[iStyle];
    }

    void cWaveformData::checkSampleStyle(eWaveformStyle iStyle)
    {
        // Line bars are the one style accepted here; any other is logged and then thrown with the
        // same message.
        if (iStyle == eWaveformStyle_linebars)
            return;
        const std::string message =
            "cWaveformData: cAudioSample constructor does not support the waveform style: " + waveformStyleToString(iStyle);
        logText(0, message.c_str());
        THROW(std::runtime_error(message));
    }

    void cWaveformData::buildPeaks(const std::vector<float>& iPlanar, int32_t iPointCount)
    {
        for (auto& series : fValues)
            series.clear();
        const size_t points = size_t(std::max(0, iPointCount));
        std::vector<float>& peaks = fValues[0];
        peaks.reserve(points);
        // Samples per point, usually not a whole number. The loop carries the remainder over, so
        // 10 samples on 4 points (window 2.5) give peaks over 3, 3, 2 and 2 samples; the last one
        // is pushed after the loop.
        const float window = float(iPlanar.size()) / float(iPointCount);
        float counter = 0, peak = 0;
        for (float x : iPlanar)
        {
            counter += 1;
            peak = std::max(peak, std::fabs(x));
            if (counter > window && peaks.size() < points)
            {
                peaks.push_back(peak);
                peak = 0;
                counter -= window;
            }
        }
        if (peaks.size() < points)
            peaks.push_back(peak);
        // With fewer samples than points the tail is zeros, so the series has exactly the
        // requested length.
        peaks.resize(points, 0.0f);
        fHead = 0;
        fOffset = -1;
    }

    namespace
    {
        // c y / ((2c - 1) y + 1 - c): the identity at c = 0.5.
        float shape(float iValue, const cWaveformModelSpec& iSpec)
        {
            const float c = iSpec.fCurve;
            float y = iValue;
            if (iSpec.fLogScale)
            {
                const float floorDb = iSpec.fDbFloor;
                float db = 20.0f * std::log10(iValue);
                // Written as a negation so that NaN, the logarithm of a negative value, also lands
                // on the floor, as does minus infinity from 0.
                if (!(db >= floorDb))
                    db = floorDb;
                db = std::min(db, 10.0f);
                // Maps the floor to 0 and 0 dB to 1. With a floor of -60, -30 dB gives 0.5 and the
                // 10 dB cap gives about 1.17.
                y = (db + std::fabs(floorDb)) / std::fabs(floorDb);
            }
            else if (c == 0.5f)
                return iValue;
            // The curve keeps 0 and 1 in place and bends what lies between: c = 0.75 lifts 0.5 to
            // 0.375 / 0.5 = 0.75.
            return c * y / ((2 * c - 1) * y + 1 - c);
        }

        // A series-2 value: the integer part is a marker kind, the fraction (within 0..0.9999) its height.
        float markerWithGain(float iValue, float iGain)
        {
            const float whole = std::trunc(iValue);
            // Gain scales the height alone: 3.5 at gain 0.5 becomes 3.25. The 0.9999 cap keeps a
            // large gain from carrying into the next marker kind.
            if (iValue >= 0)
                return whole + std::min(std::max((iValue - whole) * iGain, 0.0f), 0.9999f);
            return std::fabs(whole) + std::min(std::max((1 - iValue + whole) * iGain, 0.0f), 0.9999f);
        }

        float shapeMarker(float iValue, const cWaveformModelSpec& iSpec)
        {
            const float whole = std::trunc(iValue);
            const float fraction = shape(iValue - whole, iSpec);
            return whole + std::min(std::max(fraction, 0.0f), 0.9999f);
        }
    }

    cWaveformData::cWaveformData(Model::tStore iStore, const cWaveformModelSpec& iSpec)
    {
        const size_t points = size_t(std::max(0, iSpec.fPointCount));
        const bool third = iSpec.fSeriesIds[2] != -1;
        const auto style = iSpec.fStyle;
        fValues[0].assign(points, 0.0f);
        fValues[1].assign(points, 0.0f);
        if (third)
            fValues[2].assign(points, 0.0f);
        // Ids come from the publishing side: an id the store does not have reads as 0.
        auto valueOf = [&](int32_t iId) { return iId < 0 ? 0.0f : iStore->getFloat(iId); };
        if (iSpec.fPositionId != -1)
            fOffset = valueOf(iSpec.fPositionId);
        const bool gained = iSpec.fGainId != -1;
        const float gain = gained ? valueOf(iSpec.fGainId) : 0.0f;

        for (int j = 0; j < (third ? 3 : 2); ++j)
        {
            // For left, the skipped series keeps the zeros assigned above; for linebars, the first
            // pass has already cleared the other two.
            if ((style == eWaveformStyle_left && j == 1) || (style == eWaveformStyle_linebars && j > 0))
                continue;
            std::vector<int32_t> ids;
            Model::readIntArray(iStore, iSpec.fSeriesIds[j], ids);
            std::vector<float>& series = fValues[size_t(j)];
            if (style == eWaveformStyle_linebars)
            {
                // The published count, but never more points than the id array names.
                const int32_t published = ids.size() > 1 ? truncToInt32(valueOf(ids[1])) : 0;
                // Value ids start at index 3, after the count id at 1 and the head id at 2. Ten
                // ids thus name 7 points, and a published 12 is cut to 7.
                const int32_t named = int32_t(ids.size() > 3 ? ids.size() - 3 : 0);
                series.assign(size_t(std::clamp(published, 0, named)), 0.0f);
                fValues[1].clear();
                fValues[2].clear();
            }
            if (j == 0 && ids.size() > 2)
                fHead = truncToInt32(valueOf(ids[2]));
            // The second transient series is stored as published, with neither gain nor shaping.
            const bool transientSecond = style == eWaveformStyle_transient && j == 1;
            // Stops at the shorter of series and id list; points without an id stay 0.
            for (size_t k = 0; k < series.size() && 3 + k < ids.size(); ++k)
            {
                const float v = valueOf(ids[3 + k]);
                if (j == 2)
                    series[k] = gained ? markerWithGain(v, gain) : v;
                else
                    series[k] = (gained && !transientSecond) ? v * gain : v;
            }
            if (j == 2)
                for (float& v : series)
                    v = shapeMarker(v, iSpec);
            else if (!transientSecond)
                for (float& v : series)
                    v = shape(v, iSpec);
        }
        iStore.reset();
    }
}
