/*
 * Builds small random models around the custom audio, verification and detection operators, each
 * repeatable from a kind and a seed. writeCustomModel seeds one generator, starts the model's name
 * and hands both to the writer for that kind. The writer draws sizes and options that fit
 * together, adds tensors and operators to the model's cModelWriter, and appends the draws to the
 * name so that a failing model can be recognised. It also records one value range per graph input,
 * in the order of setInputs. Since all draws come from the same generator, adding, removing or
 * reordering one changes the models that existing seeds give.
 */
#include "CustomOperatorModels.h"

#include <flatbuffers/flexbuffers.h>

#include <random>

using namespace Inference;

namespace QVR::Test
{
    const std::vector<eCustomModel>& allCustomModels()
    {
        // Built on the first call and kept for the whole run, so the returned reference stays
        // valid.
        static const std::vector<eCustomModel> sAll = {eCustomModel::Spectrogram,   eCustomModel::Mfcc,
                                                       eCustomModel::SpectrogramThenMfcc, eCustomModel::NumericVerify,
                                                       eCustomModel::DetectionFast, eCustomModel::DetectionRegular};
        return sAll;
    }

    // Packs the entries into a flexbuffer map, the form in which the custom operators here take
    // their options. An entry carries its value as a double, and its kind decides the stored type:
    // an integer, a float, or a bool that is true for anything but 0.
    std::vector<uint8_t> flexMap(const std::vector<cFlexEntry>& iEntries)
    {
        flexbuffers::Builder builder;
        builder.Map([&] {
            for (const cFlexEntry& entry : iEntries)
            {
                if (entry.fKind == cFlexEntry::Integer)
                    builder.Int(entry.fKey.c_str(), int64_t(entry.fValue));
                else if (entry.fKind == cFlexEntry::Real)
                    builder.Float(entry.fKey.c_str(), float(entry.fValue));
                else
                    builder.Bool(entry.fKey.c_str(), entry.fValue != 0.0);
            }
        });
        // The buffer may be read only after Finish has written the root. It belongs to the local
        // builder, so the function returns a copy of it.
        builder.Finish();
        return builder.GetBuffer();
    }

    namespace
    {
        // Both ends can be drawn, and iLow must not be above iHigh. Callers whose upper end is
        // computed have to keep that range from becoming empty.
        int draw(std::mt19937& ioRng, int iLow, int iHigh) { return std::uniform_int_distribution<int>(iLow, iHigh)(ioRng); }
        float drawReal(std::mt19937& ioRng, float iLow, float iHigh)
        {
            return std::uniform_real_distribution<float>(iLow, iHigh)(ioRng);
        }

        struct cMfccDraw
        {
            // The limits and the rate share one unit, and drawMfcc keeps fLower + 500 <= fUpper <
            // fRate / 2 and fCoefficients <= fChannels.
            int fRate, fLower, fUpper, fChannels, fCoefficients;
        };

        // Limits inside the band a spectrum of that many bins holds at the drawn rate.
        cMfccDraw drawMfcc(std::mt19937& ioRng, int iBins)
        {
            cMfccDraw d;
            d.fRate = draw(ioRng, 8, 48) * 1000;
            d.fLower = draw(ioRng, 0, 300);
            // The range is never empty: the lowest rate, 8000, allows up to 3999, while the
            // highest lower limit, 300, asks for at least 800.
            d.fUpper = draw(ioRng, d.fLower + 500, d.fRate / 2 - 1);
            // The inner min ties the channels to half the bins, with 40 at most, and the outer max
            // keeps the range valid for small spectra. 257 bins allow 4 to 40 channels, while 2
            // bins give min(40, 1) = 1, which is raised to 4, so 4 is drawn.
            d.fChannels = draw(ioRng, 4, std::max(4, std::min(40, iBins / 2)));
            d.fCoefficients = draw(ioRng, 1, std::min(d.fChannels, 13));
            return d;
        }

        std::vector<uint8_t> mfccOptions(const cMfccDraw& d, bool iIntegers)
        {
            // Converters have stored the limits both ways; both read as whole numbers.
            const cFlexEntry::eKind kind = iIntegers ? cFlexEntry::Integer : cFlexEntry::Real;
            // iIntegers changes only how the two limits are stored; the two counts are integers in
            // either case.
            return flexMap({{"upper_frequency_limit", kind, double(d.fUpper)},
                            {"lower_frequency_limit", kind, double(d.fLower)},
                            {"filterbank_channel_count", cFlexEntry::Integer, double(d.fChannels)},
                            {"dct_coefficient_count", cFlexEntry::Integer, double(d.fCoefficients)}});
        }

        std::string mfccName(const cMfccDraw& d)
        {
            return " rate " + std::to_string(d.fRate) + " band " + std::to_string(d.fLower) + "-" + std::to_string(d.fUpper) +
                   " channels " + std::to_string(d.fChannels) + " coefficients " + std::to_string(d.fCoefficients);
        }

        // Writes a spectrogram alone or, with iThenMfcc, one that feeds an Mfcc operator. The
        // second form fixes one channel and squared magnitudes and makes the Mfcc result the
        // graph's output.
        void writeSpectrogram(cRandomModel& ioModel, std::mt19937& ioRng, bool iThenMfcc)
        {
            cModelWriter& w = ioModel.fWriter;
            // About one window in four is a power of two from 2 to 512. The others take any size
            // from 2 to 480, so most of them have to be padded for the transform.
            const int window = draw(ioRng, 0, 3) == 0 ? 1 << draw(ioRng, 1, 9) : draw(ioRng, 2, 480);
            const int stride = draw(ioRng, 1, 240);
            // About one waveform in six is no longer than the window, which covers inputs with a
            // single frame or none. The others hold at least one whole window.
            const int samples = draw(ioRng, 0, 5) == 0 ? draw(ioRng, 1, window) : window + draw(ioRng, 0, 2000);
            const bool squared = iThenMfcc || draw(ioRng, 0, 1) == 1;
            const int32_t channels = iThenMfcc ? 1 : draw(ioRng, 1, 2);
            const int32_t in = w.addTensor("waveform", eTensorType::Float32, {samples, channels});
            const int32_t spectrum = w.addTensor("spectrogram", eTensorType::Float32, {});
            w.addCustomOperator("AudioSpectrogram", {in}, {spectrum},
                                flexMap({{"window_size", cFlexEntry::Integer, double(window)},
                                         {"stride", cFlexEntry::Integer, double(stride)},
                                         {"magnitude_squared", cFlexEntry::Flag, squared ? 1.0 : 0.0}}));
            ioModel.fName += " window " + std::to_string(window) + " stride " + std::to_string(stride) + " samples " +
                             std::to_string(samples) + " channels " + std::to_string(channels) + (squared ? " squared" : " magnitude");
            ioModel.fInputRanges.push_back({-1.0f, 1.0f});
            int32_t out = spectrum;
            if (iThenMfcc)
            {
                // The transform's length is the window rounded up to a power of two, and its
                // spectrum has half that many bins plus one. A window of 400 gives 512 and so 257
                // bins; a window of 2 gives 2 bins.
                int bins = 1;
                while (bins < window)
                    bins <<= 1;
                bins = bins / 2 + 1;
                const cMfccDraw d = drawMfcc(ioRng, bins);
                out = w.addTensor("mfcc", eTensorType::Float32, {});
                // Here the rate is a scalar constant inside the model, so the waveform is the only
                // graph input and the only one with a range.
                w.addCustomOperator("Mfcc", {spectrum, w.addIntConstant("rate", {}, {d.fRate})}, {out},
                                    mfccOptions(d, draw(ioRng, 0, 1) == 1));
                ioModel.fName += mfccName(d);
            }
            w.setInputs({in});
            w.setOutputs({out});
        }

        void writeMfcc(cRandomModel& ioModel, std::mt19937& ioRng)
        {
            cModelWriter& w = ioModel.fWriter;
            const int bins = draw(ioRng, 9, 257);
            const cMfccDraw d = drawMfcc(ioRng, bins);
            // The draws stand in a braced list, which C++ evaluates from left to right, so a seed
            // gives the same shape whatever the compiler. As plain function arguments their order
            // would be open.
            const int32_t spectrum = w.addTensor("spectrogram", eTensorType::Float32, {draw(ioRng, 1, 2), draw(ioRng, 1, 12), bins});
            // The rate as a graph input, as speech-command models take it.
            const int32_t rate = w.addTensor("rate", eTensorType::Int32, {1});
            const int32_t out = w.addTensor("mfcc", eTensorType::Float32, {});
            w.addCustomOperator("Mfcc", {spectrum, rate}, {out}, mfccOptions(d, draw(ioRng, 0, 1) == 1));
            w.setInputs({spectrum, rate});
            w.setOutputs({out});
            ioModel.fName += " bins " + std::to_string(bins) + mfccName(d);
            // The range of the rate has equal ends, so it holds just the drawn rate. The frequency
            // limits in the options were chosen for that rate, and a lower one could put the upper
            // limit beyond half of it.
            ioModel.fInputRanges = {{0.0f, 50.0f}, {float(d.fRate), float(d.fRate)}};
        }

        void writeNumericVerify(cRandomModel& ioModel, std::mt19937& ioRng)
        {
            cModelWriter& w = ioModel.fWriter;
            const eTensorType types[] = {eTensorType::Int8, eTensorType::UInt8, eTensorType::Int16};
            const eTensorType type = types[draw(ioRng, 0, 2)];
            std::vector<int32_t> dims;
            for (int d = draw(ioRng, 1, 4); d > 0; --d)
                dims.push_back(draw(ioRng, 1, 6));
            cQuantization q;
            q.fScales = {drawReal(ioRng, 0.001f, 0.1f)};
            // The zero point has to be a value the type can hold: 0 to 255 for UInt8 and -128 to
            // 127 for Int8. Int16 is quantised symmetrically, so it takes 0 and draws nothing.
            q.fZeroPoints = {type == eTensorType::Int16 ? 0 : type == eTensorType::UInt8 ? draw(ioRng, 0, 255) : draw(ioRng, -128, 127)};
            const int32_t quantised = w.addTensor("quantised", type, dims, q);
            // The reference has the same dimensions as the quantised tensor, because the operator
            // compares the two element by element.
            const int32_t reference = w.addTensor("reference", eTensorType::Float32, dims);
            const int32_t out = w.addTensor("difference", eTensorType::Float32, {});
            // A tolerance below 0.1 only reports, as does one without log_if_failed; random float values
            // lie further from their quantised ones than a tolerance of 0.5 allows.
            const float tolerance = draw(ioRng, 0, 1) == 0 ? 0.09f : 0.5f;
            const bool failing = draw(ioRng, 0, 1) == 1;
            w.addCustomOperator("NumericVerify", {quantised, reference}, {out},
                                flexMap({{"tolerance", cFlexEntry::Real, tolerance},
                                         {"log_if_failed", cFlexEntry::Flag, failing ? 1.0 : 0.0}}));
            ioModel.fName += " tolerance " + std::to_string(tolerance) + (failing ? " log_if_failed" : "");
            w.setInputs({quantised, reference});
            w.setOutputs({out});
            ioModel.fName += std::string(" ") + typeName(type);
            ioModel.fInputRanges = {{0.0f, 0.0f}, {-3.0f, 3.0f}};
        }

        void writeDetection(cRandomModel& ioModel, std::mt19937& ioRng, bool iRegular)
        {
            cModelWriter& w = ioModel.fWriter;
            const int boxes = draw(ioRng, 1, 40), classes = draw(ioRng, 1, 6);
            const bool background = draw(ioRng, 0, 1) == 1, byteScores = draw(ioRng, 0, 2) == 0;
            const bool byteBoxes = draw(ioRng, 0, 3) == 0;
            // The background is one more column of scores that num_classes does not count: 3
            // classes with a background give 4 columns, while the option stays 3.
            const int withBackground = classes + (background ? 1 : 0);
            std::vector<float> anchors;
            // Four numbers per box: a centre inside the unit square, then a height and a width of
            // at least 0.05, so that no anchor is empty.
            for (int i = 0; i < boxes; ++i)
                for (float value : {drawReal(ioRng, 0.0f, 1.0f), drawReal(ioRng, 0.0f, 1.0f), drawReal(ioRng, 0.05f, 0.6f),
                                    drawReal(ioRng, 0.05f, 0.6f)})
                    anchors.push_back(value);
            int32_t encodings, anchorTensor;
            if (byteBoxes)
            {
                cQuantization qb, qa;
                // With zero point 128 the bytes cover encodings from (0 - 128) * 0.05 = -6.4 to
                // (255 - 128) * 0.05 = 6.35, on both sides of zero.
                qb.fScales = {0.05f};
                qb.fZeroPoints = {128};
                qa.fScales = {1.0f / 255.0f};
                qa.fZeroPoints = {0};
                encodings = w.addTensor("encodings", eTensorType::UInt8, {1, boxes, 4}, qb);
                std::vector<int32_t> stored;
                // Rounds to the nearest step of 1/255, so 0.05 becomes int(13.25) = 13. Centres
                // close to 0 would round to 0 and are raised to 1; the top stays within a byte, as
                // 1.0 gives 255.
                for (float value : anchors)
                    stored.push_back(std::max(1, int(value * 255.0f + 0.5f)));
                anchorTensor = w.addQuantisedConstant("anchors", eTensorType::UInt8, {boxes, 4}, stored, qa);
                ioModel.fInputRanges.push_back({0.0f, 0.0f});
            }
            else
            {
                encodings = w.addTensor("encodings", eTensorType::Float32, {1, boxes, 4});
                anchorTensor = w.addConstant("anchors", {boxes, 4}, anchors);
                ioModel.fInputRanges.push_back({-2.0f, 2.0f});
            }
            cQuantization qs;
            // Byte scores run from 0 to 255 / 256, just below 1, and so stay inside the range
            // recorded for the scores.
            qs.fScales = {1.0f / 256.0f};
            qs.fZeroPoints = {0};
            const int32_t scores = byteScores ? w.addTensor("scores", eTensorType::UInt8, {1, boxes, withBackground}, qs)
                                              : w.addTensor("scores", eTensorType::Float32, {1, boxes, withBackground});
            ioModel.fInputRanges.push_back({0.0f, 1.0f});
            const int maxDetections = draw(ioRng, 1, 12), perDetection = draw(ioRng, 1, 3);
            std::vector<cFlexEntry> options = {
                {"max_detections", cFlexEntry::Integer, double(maxDetections)},
                {"max_classes_per_detection", cFlexEntry::Integer, double(perDetection)},
                {"nms_score_threshold", cFlexEntry::Real, double(drawReal(ioRng, 0.0f, 0.6f))},
                {"nms_iou_threshold", cFlexEntry::Real, double(drawReal(ioRng, 0.2f, 0.8f))},
                {"num_classes", cFlexEntry::Integer, double(classes)},
                {"y_scale", cFlexEntry::Real, 10.0},
                {"x_scale", cFlexEntry::Real, 10.0},
                {"h_scale", cFlexEntry::Real, 5.0},
                {"w_scale", cFlexEntry::Real, 5.0},
                {"use_regular_nms", cFlexEntry::Flag, iRegular ? 1.0 : 0.0}};
            // Without the key a class keeps at most 100 detections.
            if (draw(ioRng, 0, 1) == 1)
                options.push_back({"detections_per_class", cFlexEntry::Integer, double(draw(ioRng, 1, 10))});
            // The operator tells its outputs apart by position, so they must stay in this order:
            // boxes, classes, scores, count.
            std::vector<int32_t> outputs;
            for (const char* name : {"boxes", "classes", "scores_kept", "count"})
                outputs.push_back(w.addTensor(name, eTensorType::Float32, {}));
            w.addCustomOperator("TFLite_Detection_PostProcess", {encodings, scores, anchorTensor}, outputs, flexMap(options));
            // The anchors are a constant in the model, so they are an operand of the operator but
            // not a graph input, and no range is recorded for them.
            w.setInputs({encodings, scores});
            w.setOutputs(outputs);
            ioModel.fName += " boxes " + std::to_string(boxes) + " classes " + std::to_string(classes) +
                             (background ? " +background" : "") + (byteBoxes ? " uint8 boxes" : "") +
                             (byteScores ? " uint8 scores" : "") + " max " + std::to_string(maxDetections) + "x" +
                             std::to_string(perDetection);
        }
    }

    cRandomModel writeCustomModel(eCustomModel iKind, uint32_t iSeed)
    {
        // Mixing in the kind gives each kind its own sequence for the same seed: seed 1 with kind
        // 2 starts from 7921. The product is unsigned, so a large seed wraps around without harm.
        std::mt19937 rng(iSeed * 7919u + uint32_t(iKind));
        cRandomModel model;
        // Indexed with the kind's numeric value, so the names must stay in the order of the
        // enumerators.
        const char* names[] = {"AudioSpectrogram", "Mfcc", "AudioSpectrogram+Mfcc", "NumericVerify",
                               "TFLite_Detection_PostProcess fast", "TFLite_Detection_PostProcess regular"};
        model.fName = std::string(names[int(iKind)]) + " seed " + std::to_string(iSeed);
        // The paired kinds share a writer and differ only in the flag: an Mfcc stage after the
        // spectrogram, or regular instead of fast suppression in the detection.
        switch (iKind)
        {
        case eCustomModel::Spectrogram: writeSpectrogram(model, rng, false); break;
        case eCustomModel::Mfcc: writeMfcc(model, rng); break;
        case eCustomModel::SpectrogramThenMfcc: writeSpectrogram(model, rng, true); break;
        case eCustomModel::NumericVerify: writeNumericVerify(model, rng); break;
        case eCustomModel::DetectionFast: writeDetection(model, rng, false); break;
        case eCustomModel::DetectionRegular: writeDetection(model, rng, true); break;
        }
        return model;
    }
}
