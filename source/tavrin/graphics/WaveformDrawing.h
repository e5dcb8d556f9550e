#pragma once
// Waveform summaries (up to three float series, a ring position and a scroll offset), built from
// a decoded sample or from Model values, stored as binary archives, and drawn in eleven styles.

#include "platform/common/Model.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

class sdCanvas;

namespace WaveformDrawing
{
    enum eWaveformStyle : int32_t
    {
        eWaveformStyle_mix = 0,
        eWaveformStyle_left = 1,
        eWaveformStyle_right = 2,
        eWaveformStyle_separate = 3,
        eWaveformStyle_transient = 4,
        eWaveformStyle_gaincurve = 5,
        eWaveformStyle_halfwave = 6,
        eWaveformStyle_markselection = 7,
        eWaveformStyle_twolfos = 8,
        eWaveformStyle_twogaincurves = 9,
        eWaveformStyle_linebars = 10
    };

    // Throws std::runtime_error "eWaveformStyle: No such style value!" outside 0..10.
    eWaveformStyle waveformStyleFromInt(int iValue);
    // The style's name; "unkown eWaveformStyle" for any other value.
    std::string waveformStyleToString(eWaveformStyle iStyle);

    // What the waveform views read from the Model for one primitive.
    struct cWaveformModelSpec
    {
        int32_t fPointCount = 0;
        int32_t fSeriesIds[3] = {-1, -1, -1};  // id arrays of series 0, 1, 2 (-1: no series 2)
        int32_t fGainId = -1;
        int32_t fPositionId = -1;
        bool fLogScale = false;
        float fDbFloor = -60.0f;
        float fCurve = 0.5f;
        int32_t fStyle = eWaveformStyle_mix;
    };

    class cWaveformData
    {
    public:
        cWaveformData() = default;
        // The static peak series of a sample (anything with getPlanarSamples (out, start frame,
        // frame count -1 = all)); only for `linebars`, other styles throw.
        template <class tSample>
        cWaveformData(const tSample& iSample, eWaveformStyle iStyle, int32_t iPointCount)
        {
            checkSampleStyle(iStyle);
            std::vector<float> planar;
            iSample.getPlanarSamples(planar, 0, -1);
            buildPeaks(planar, iPointCount);
        }
        // Live series read from the Model; the store's pointer is released at the end.
        cWaveformData(Model::tStore iStore, const cWaveformModelSpec& iSpec);

        std::array<std::vector<float>, 3> fValues;
        int32_t fHead = 0;
        float fOffset = 0.5f;  // negative: none

        // Binary archive of the values, head and offset (class version 0). Load throws
        // boost::archive::archive_exception for damaged data; counts are bounded by the bytes present.
        void save(std::ostream& oStream) const;
        void load(std::istream& iStream);

        // Peak series from planar samples (channel 0's frames, then channel 1's, ...).
        void buildPeaks(const std::vector<float>& iPlanar, int32_t iPointCount);

    private:
        static void checkSampleStyle(eWaveformStyle iStyle);
    };

    // Paints one waveform into a rectangle of a canvas; the caller narrows the clip.
    struct cWaveformDrawParams
    {
        sdCanvas* fCanvas = nullptr;
        int32_t fX = 0;
        int32_t fY = 0;
        int32_t fWidth = 0;  // columns; also the ring length of most styles
        int32_t fHeight = 0;
        int32_t fInset = 0;  // room above and below that bars may use
        bool fSmooth = true;
        bool fSecondCurve = false;
        uint32_t fColour1 = 0xFFFFFF;
        uint32_t fColour2 = 0xFFFFFF;
        float fAlpha = 1.0f;
        int32_t fStyle = eWaveformStyle_mix;
        float fBarWidth = 2.0f;
        int32_t fBarCount = 0;  // below 1: the length of series 0

        void draw(const cWaveformData& iData) const;
    };
}
