#include "WaveformViews.h"

#include "DrawOperands.h"
#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "tavrin/graphics/Canvas.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace QVR::GUIDraw
{
    namespace
    {
        // The parts a waveform record shares: style, clip and the area that extends left under it.
        struct cWaveArea
        {
            int32_t x, y, w, h;
        };

        // Wider than any canvas; the waveform data holds a value per column.
        constexpr int64_t kMaxWaveWidth = int64_t(1) << 16;

        // False (with a log line) for an area no canvas can show.
        bool waveArea(const cOperands& iOps, int32_t iInset, int32_t iExtraLeft, const char* iName, cWaveArea& oArea)
        {
            const int64_t x = iOps.qi(1), y = iOps.qi(2), w = iOps.qi(3), h = iOps.qi(4);
            const int64_t width = w + iExtraLeft, height = h - 2 * int64_t(iInset);
            if (width > kMaxWaveWidth || height > kMaxWaveWidth || width < -kMaxWaveWidth ||
                height < -kMaxWaveWidth)
            {
                LOG_ERROR("%s: area of %lld x %lld skipped", iName, (long long)width, (long long)height);
                return false;
            }
            oArea = {int32_t(std::clamp<int64_t>(x - iExtraLeft, INT32_MIN, INT32_MAX)),
                     int32_t(std::clamp<int64_t>(y + iInset, INT32_MIN, INT32_MAX)), int32_t(width), int32_t(height)};
            return true;
        }

        // One 40-byte transient record of the loop splicer.
        struct cTransientRecord
        {
            double fSamplePosFrac;
            float fSpectralCentroid;
            float fFpEnergy;
            float fTransVal;
            float fPeakVal;
        };

        cTransientRecord decodeTransient(const Model::tRecord40& iBytes)
        {
            cTransientRecord record;
            std::memcpy(&record.fSamplePosFrac, iBytes.data() + 8, sizeof(double));
            std::memcpy(&record.fSpectralCentroid, iBytes.data() + 16, sizeof(float));
            std::memcpy(&record.fFpEnergy, iBytes.data() + 20, sizeof(float));
            std::memcpy(&record.fTransVal, iBytes.data() + 24, sizeof(float));
            std::memcpy(&record.fPeakVal, iBytes.data() + 28, sizeof(float));
            return record;
        }

        std::string formatNumber(const char* iFormat, double iValue)
        {
            char text[400];
            std::snprintf(text, sizeof(text), iFormat, iValue);
            return text;
        }
    }

    void drawAudioWave(sdCanvas& ioCanvas, const float* iOperands, size_t iCount, const Model::tStore& iStore)
    {
        const cOperands o(iOperands, iCount);
        if (iCount < 21 || !iStore)
            return;
        const WaveformDrawing::eWaveformStyle style = WaveformDrawing::waveformStyleFromInt(o.qi(9));
        cSavedClip saved(ioCanvas);
        ioCanvas.intersectClipRect({o.qi(1), o.qi(2), o.qi(3), o.qi(4)});
        const int32_t inset = o.qi(19);
        cWaveArea area;
        if (!waveArea(o, inset, o.qi(20), "drawAudioWave", area))
            return;

        WaveformDrawing::cWaveformModelSpec spec;
        spec.fPointCount = area.w;
        spec.fSeriesIds[0] = o.qi(7);
        spec.fSeriesIds[1] = o.qi(8);
        spec.fSeriesIds[2] = o.qi(13);
        spec.fGainId = o.qi(14);
        spec.fPositionId = o.qi(15);
        spec.fLogScale = o.q(16) == 1;
        spec.fDbFloor = o.q(17);
        spec.fCurve = o.q(18);
        spec.fStyle = style;
        const WaveformDrawing::cWaveformData data(iStore, spec);

        WaveformDrawing::cWaveformDrawParams params;
        params.fCanvas = &ioCanvas;
        params.fX = area.x;
        params.fY = area.y;
        params.fWidth = area.w;
        params.fHeight = area.h;
        params.fInset = inset;
        params.fSmooth = true;
        params.fSecondCurve = o.q(21) != 0;
        params.fColour1 = o.colour(5);
        params.fColour2 = o.colour(12);
        params.fAlpha = o.q(6);
        params.fStyle = style;
        params.fBarWidth = o.q(10);
        params.fBarCount = o.qi(11);
        params.draw(data);
    }

    void drawSavedAudioWave(sdCanvas& ioCanvas, const float* iOperands, size_t iCount, const tSavedWaves& iWaves)
    {
        const cOperands o(iOperands, iCount);
        if (iCount < 14)
            return;
        const WaveformDrawing::eWaveformStyle style = WaveformDrawing::waveformStyleFromInt(o.qi(8));
        cSavedClip saved(ioCanvas);
        ioCanvas.intersectClipRect({o.qi(1), o.qi(2), o.qi(3), o.qi(4)});
        const auto wave = iWaves.find(o.qi(11));
        if (wave == iWaves.end())
            return;
        const int32_t inset = o.qi(12);
        cWaveArea area;
        if (!waveArea(o, inset, o.qi(13), "drawSavedAudioWave", area))
            return;

        WaveformDrawing::cWaveformDrawParams params;
        params.fCanvas = &ioCanvas;
        params.fX = area.x;
        params.fY = area.y;
        params.fWidth = area.w;
        params.fHeight = area.h;
        params.fInset = inset;
        params.fSmooth = true;
        params.fSecondCurve = o.q(14) != 0;
        params.fColour1 = o.colour(5);
        params.fColour2 = o.colour(6);
        params.fAlpha = o.q(7);
        params.fStyle = style;
        params.fBarWidth = o.q(9);
        params.fBarCount = o.qi(10);
        params.draw(wave->second);
    }

    void drawWaveform(sdCanvas& ioCanvas, const float* iOperands, size_t iCount, const tWaveFormDrawers& iDrawers)
    {
        const cOperands o(iOperands, iCount);
        if (iCount < 13)
            return;
        const auto found = iDrawers.find(o.qi(5));
        if (found == iDrawers.end() || !found->second)
            return;
        cWaveFormDrawer& drawer = *found->second;
        const int64_t wanted = std::max(o.qi(13), 0);
        const size_t n = size_t(std::min<int64_t>(wanted, int64_t(iCount - 13)));
        drawer.fColours.resize(n);
        for (size_t k = 0; k < n; ++k)
            drawer.fColours[k] = uint32_t(truncToInt32(iOperands[13 + k])) & 0xFFFFFFu;
        // Without colours the point colour stays as it was.
        if (n > 0)
            drawer.fPointColour = drawer.fColours[0];
        drawer.fAlpha = o.q(12);
        drawer.fBarWidth = o.q(9);
        drawer.fBarGap = o.q(10);
        drawer.fDotThreshold = 0.33f;
        drawer.fDotRadius = 3.0f;

        const sdRect box{o.qi(1), o.qi(2), o.qi(3), o.qi(4)};
        const float selector = o.q(8);
        if (std::fabs(selector) < 0.01f)
        {
            drawer.drawCurves(ioCanvas, box, o.q(6), o.q(7));
            drawer.drawPoints(ioCanvas, box, o.q(6), o.q(7));
        }
        else
            drawer.drawBars(ioCanvas, box, o.q(6), o.q(7), std::fabs(selector - 2) < 0.01f, o.q(11));
    }

    void drawSpliceAudio(sdCanvas& ioCanvas, const float* iOperands, size_t iCount, const Model::tStore& iStore,
                         const cTransientFingerprints& iTransients, const sdCanvas* iFont)
    {
        const cOperands o(iOperands, iCount);
        if (iCount < 14 || !iStore)
            return;
        const int64_t x = o.qi(1), y = o.qi(2), w = o.qi(3), h = o.qi(4);
        const uint32_t colour = o.colour(5), a = o.alpha(6), markerColour = o.colour(7), am = o.alpha(8);
        const bool labels = o.qi(14) != 0;
        const int64_t margin = labels ? 20 : 0;
        const int64_t middle = y + h / 2;

        if (o.qi(9) != -1)
        {
            std::vector<float> amplitudes;
            Model::readFloatArray(iStore, o.qi(9), amplitudes);
            // Columns without a value are not drawn.
            const int64_t columns = std::min<int64_t>(w, int64_t(amplitudes.size()));
            const int64_t c = middle - margin / 2;
            int64_t prev = 0;
            for (int64_t k = columns - 1; k >= 0; --k)
            {
                const int32_t column = sat32(x + k);
                const int64_t amp = truncToInt32(std::fabs(amplitudes[size_t(k)] * 0.5f) * float(h - margin));
                if (amp == 0 || std::abs(amp) > h)
                    ioCanvas.fillRect({column, sat32(c), 1, 1}, colour, eBlendKind_mask, a);
                else
                {
                    const int64_t hi = std::max(prev, amp), lo = std::min(prev, amp), d = hi - lo;
                    if (d > 0)
                    {
                        ioCanvas.fillRectVerticalGradient({column, sat32(c - hi), 1, sat32(d)}, colour,
                                                          eBlendKind_mask, 0, a);
                        ioCanvas.fillRectVerticalGradient({column, sat32(c + hi - d), 1, sat32(d)}, colour,
                                                          eBlendKind_mask, a, 0);
                    }
                    ioCanvas.fillRect({column, sat32(c - lo), 1, sat32(2 * lo)}, colour, eBlendKind_mask, a);
                }
                prev = amp;
            }
        }

        if (o.qi(10) == -1)
            return;
        std::vector<Model::tRecord40> bytes;
        Model::readModelRecords(iStore, o.qi(10), bytes);
        if (bytes.empty())
            return;
        std::vector<cTransientRecord> records;
        records.reserve(bytes.size());
        float maxCentroid = 0.0f;
        for (const Model::tRecord40& record : bytes)
        {
            records.push_back(decodeTransient(record));
            maxCentroid = std::max(maxCentroid, records.back().fSpectralCentroid);
        }
        struct cMarker
        {
            size_t fRecord;
            int32_t fX;
        };
        std::vector<cMarker> markers;
        for (size_t j = 0; j < records.size(); ++j)
        {
            const cTransientRecord& r = records[j];
            if (!(r.fPeakVal > o.q(12) && r.fTransVal > o.q(11) && r.fFpEnergy > o.q(13)))
                continue;
            const int32_t mx = truncToInt32(double(w) * r.fSamplePosFrac + double(x));
            ioCanvas.fillRect({mx, sat32(y), 1, sat32(h)}, markerColour, eBlendKind_mask, am);
            markers.push_back({j, mx});
        }
        if (!labels)
            return;
        for (const cMarker& marker : markers)
        {
            const cTransientRecord& r = records[marker.fRecord];
            // A transient without a fingerprint gets its numbers only.
            if (marker.fRecord < iTransients.fFingerprints.size())
            {
                const std::vector<float>& fingerprint = iTransients.fFingerprints[marker.fRecord];
                for (size_t k = 0; k < fingerprint.size(); ++k)
                {
                    const int64_t bh = std::max(truncToInt32(float(h) * fingerprint[k] * 0.25f), 1);
                    ioCanvas.fillRect({sat32(int64_t(marker.fX) + 1 + 2 * int64_t(k)), sat32(y + h - bh), 1, sat32(bh)},
                                      colour, eBlendKind_mask, am);
                }
            }
            if (!iFont)
                continue;
            // All centroids 0: the relative centroid is 0, not a division by zero.
            const double relative = maxCentroid > 0 ? double(r.fSpectralCentroid) / maxCentroid : 0.0;
            const int32_t labelX = sat32(int64_t(marker.fX) + 20);
            ioCanvas.drawText(formatNumber("%.3f", relative).c_str(), *iFont, labelX, sat32(y + h - 1), colour, 0, 0,
                              eBlendKind_mask, 255);
            ioCanvas.drawText(formatNumber("%.2f", r.fFpEnergy).c_str(), *iFont, labelX, sat32(y + h - 10), colour,
                              0, 0, eBlendKind_mask, 255);
        }
    }
}
