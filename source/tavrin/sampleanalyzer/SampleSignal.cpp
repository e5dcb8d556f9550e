// The measures of the current sample: its audio at 44100 Hz, loudness, peak, DrumFactor, the
// spectrogram from the transient on, and its place on the map.

#include "SampleDomainAnalyzer.h"

#include "platform/audio/analysis/DrumFactorModel.h"
#include "platform/audio/analysis/SpectralAnalyzer.h"
#include "platform/audio/analysis/TransientAnalysis.h"
#include "platform/common/Exceptions.h"
#include "tavrin/archives/ResourceCatalog.h"
#include "tavrin/audiosample/AudioSample.h"
#include "tavrin/codec/TQACReader.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace QVR::SampleAnalysis
{
    // Works on the sample fCurrent points to, which must be set. Mono and, for stereo, planar
    // audio are cropped in the same way and brought to kAnalysisRate before anything is measured.
    // An exception leaves the fields filled so far in place.
    void cSampleDomainAnalyzer::analyzeSignal(cSpectralAnalyzer& ioAnalyzer, cSpectralBands& ioBands,
                                              cDrumFactorModel& ioDrumFactor)
    {
        cAnalyzerSample& sample = *fCurrent;
        const bool stereo = sample.nChannels == 2;
        std::vector<float> planar;
        if (fCurrentCompressed)
        {
            std::shared_ptr<iQZResourceInputStream> stream =
                getTavrinGlobals()->openResource(sample.domain.c_str(), sample.path.c_str(), sample.flat);
            if (!stream)
                THROW(std::runtime_error("could not open " + sample.domain + "," + sample.path));
            cTQACReader reader(stream, nullptr);
            sample.mono = reader.decodeAll(true);
            // Start and length count frames at the sample's own rate, so the crop has to come
            // before the resampling below.
            cropChannels(sample.start, sample.length, 1, sample.mono);
            if (stereo)
            {
                planar = reader.decodeAll(false);
                cropChannels(sample.start, sample.length, 2, planar);
            }
        }
        else
        {
            const cAudioSample audio(int64_t(fCurrentBytes.size()), fCurrentBytes.data());
            // A length past the end is limited to what follows the start: start 1000 and length
            // 5000 in 4000 frames give 3000.
            const int32_t length = std::min(sample.length, audio.getFrames() - sample.start);
            sample.mono = audio.getMonoSamples(sample.start, length);
            if (stereo)
                planar = audio.getPlanarSamples(sample.start, length);
        }
        if (sample.sampleRate != kAnalysisRate)
        {
            // Mono and planar data go through the same conversion, so their frame counts per
            // channel stay equal. 1000 frames at 22050 Hz become 2000.
            resampleChannels(sample.sampleRate, kAnalysisRate, sample.mono, 1);
            if (stereo)
                resampleChannels(sample.sampleRate, kAnalysisRate, planar, 2);
        }
        const int32_t frames = int32_t(sample.mono.size());
        const float* channels[2] = {sample.mono.data(), nullptr};
        if (stereo)
        {
            // Planar data holds the whole first channel, then the whole second, so the second
            // begins halfway. The loops below read as many frames from each as mono has.
            const size_t perChannel = planar.size() / 2;
            channels[0] = planar.data();
            channels[1] = planar.data() + perChannel;
        }
        const int channelCount = stereo ? 2 : 1;

        // Without a usable high boost parameter the value is 4.0; otherwise it is 20 times the
        // model's number, so 0.2 also gives 4.0.
        sample.loudness = measureLoudness(channels, channelCount, frames, float(kAnalysisRate),
                                          modelFloat(fTimeWindowParamName, 0.2f),
                                          fHighBoostParamName.empty() || fModel->find(fHighBoostParamName.c_str()) < 0
                                              ? 4.0f
                                              : 20.0f * modelFloat(fHighBoostParamName, 0.0f));
        float peak = 0.0f;
        for (int c = 0; c < channelCount; ++c)
            for (int32_t i = 0; i < frames; ++i)
                peak = std::max(peak, std::fabs(channels[c][i]));
        sample.peak = peak;

        cDrumFactorFeatures record;
        ioDrumFactor.computeFeatures(record, sample.mono.data(), frames, float(kAnalysisRate));
        float druminess = -1.0f;
        ioDrumFactor.estimate(&record, 1, false, &druminess, nullptr);
        sample.druminess = druminess;
        sample.lateTransient = record.fLateTransient;
        sample.onsetTime = record.fOnsetTime;
        sample.transientTime = record.fTransientTime;
        // Counted at the sample's own rate from the cropped start, while pos below counts at the
        // analysis rate: 0.5 s at 48000 Hz is offset 24000 but pos 22050.
        sample.offset = int32_t(float(sample.sampleRate) * sample.transientTime);

        const int32_t pos = int32_t(sample.transientTime * float(kAnalysisRate));
        // This appends zeros to sample.mono, so loudness, peak and DrumFactor must be measured
        // before it.
        const cSpectrogramResult result =
            computeSpectrogram(ioAnalyzer, ioBands, fLayout, sample.mono, pos, sample.features);
        // Weighting changes both sum and peak, so it has to precede the normalisation.
        applyHearingWeighting(sample.features, fLayout.fBuckets, fHearingWeightFactor);
        normalizeSpectrogram(sample.features, fPlainNormalization);
        sample.centroid = centroidOf(result);
    }

    void cSampleDomainAnalyzer::computeCoordinates()
    {
        cAnalyzerSample& sample = *fCurrent;
        // Needs the features and druminess that analyzeSignal stored for the same sample.
        sample.coords = fTsneNetwork.project(sample.features, sample.druminess);
        rotateCoordinates(sample.coords, fAxes);
        if (fRecalculateCalibration)
        {
            // Ranges are taken from rotated coordinates that are not yet shifted or scaled, and
            // they only widen: -1 .. 2 with a coordinate of 3.5 becomes -1 .. 3.5, a span of 4.5.
            for (size_t k = 0; k < fCalibrationAxes.size() && k < fCalibrationRanges.size(); ++k)
            {
                // A negative axis turns into a huge size_t here and is skipped by the check that
                // follows.
                const size_t axis = size_t(fCalibrationAxes[k]);
                if (axis >= sample.coords.size())
                    continue;
                std::pair<float, float>& range = fCalibrationRanges[k];
                range.first = std::min(range.first, sample.coords[axis]);
                range.second = std::max(range.second, sample.coords[axis]);
                fMaxRange = std::max(fMaxRange, range.second - range.first);
            }
        }
        placeCoordinates(sample.coords, fAxes);
    }
}
