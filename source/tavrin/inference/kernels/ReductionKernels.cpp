// Reductions over constant axes (minimum, maximum, product, any, all), the indices of extremes
// (int32 or int64 results), cumulative sums and reductions by segment ids.

#include "tavrin/inference/model/OperatorNames.h"
#include "tavrin/inference/support/TypedKernelSupport.h"

#include <limits>

namespace Inference::ReductionKernels
{
    using namespace TypedSupport;

    // Sorted distinct axes of the axis operand (constant or known, int32 or int64, scalar or list).
    eStatus axesOf(cOpContext& c, const cTensor& iInput, std::vector<int32_t>& oAxes)
    {
        std::vector<int64_t> values;
        if (!knownInts(c.input(1), values))
            return c.fail("the axes must be a constant int32 or int64 tensor");
        // Clearing first lets a caller pass a vector that already holds values; on failure the
        // vector may be left holding only the axes accepted so far.
        oAxes.clear();
        for (int64_t value : values)
        {
            int32_t axis = 0;
            if (!normaliseAxis(value, iInput.fDims.size(), axis))
                return c.fail("axis " + std::to_string(value) + " is outside the rank " +
                              std::to_string(iInput.fDims.size()));
            oAxes.push_back(axis);
        }
        // prepareReduce looks axes up with a binary search, so the order matters. Dropping repeats
        // means {2, 0, 2} becomes {0, 2}, and a size of 1 means one distinct axis, not one listed
        // value.
        std::sort(oAxes.begin(), oAxes.end());
        oAxes.erase(std::unique(oAxes.begin(), oAxes.end()), oAxes.end());
        return eStatus::Ok;
    }

    eStatus prepareReduce(cOpContext& c)
    {
        // The counts are checked before any operand is dereferenced, so this test has to stay
        // first.
        if (requireCounts(c, 2, 2, 1) != eStatus::Ok)
            return eStatus::Error;
        const cTensor& in = *c.input(0);
        cTensor& out = *c.output(0);
        // The two logical reductions accept only Bool and the others only numeric types, which is
        // what lets their kernels call reduce<bool> directly without going through withType.
        const bool logical = c.fOp.fCode == eOp_ReduceAny || c.fOp.fCode == eOp_ReduceAll;
        if (logical ? requireType(c, &in, {eTensorType::Bool}, "the input") != eStatus::Ok
                    : requireType(c, &in, numericTypes(), "the input") != eStatus::Ok)
            return eStatus::Error;
        if (out.fType != in.fType)
            return c.fail("the result must have the input's type");
        std::vector<int32_t> axes;
        if (axesOf(c, in, axes) != eStatus::Ok)
            return eStatus::Error;
        std::vector<int32_t> dims;
        // An input of {2, 3, 4} reduced over axes {0, 2} gives {3}, or {1, 3, 1} when the
        // dimensions are kept. Reducing over all axes without keeping them leaves an empty shape,
        // a scalar.
        for (size_t d = 0; d < in.fDims.size(); ++d)
        {
            const bool reduced = std::binary_search(axes.begin(), axes.end(), int32_t(d));
            if (!reduced)
                dims.push_back(in.fDims[d]);
            else if (c.fOp.fOptions.fKeepDims)
                dims.push_back(1);
        }
        out.fDims = dims;
        return eStatus::Ok;
    }

    // Folds every input element into the result element it reduces to.
    template <typename T, typename F>
    void reduce(cOpContext& c, T iStart, F iFold)
    {
        const cTensor& in = *c.input(0);
        cTensor& out = *c.output(0);
        std::vector<int32_t> axes;
        // The axes are worked out again from the operand, not carried over from prepareReduce,
        // which has already refused those that do not fit the input.
        axesOf(c, in, axes);
        const T* x = in.data<T>();
        T* y = out.data<T>();
        // The start has to be the neutral value of the fold, because it takes part in each result
        // element and is the whole answer where a reduced axis has length 0.
        std::fill(y, y + out.elements(), iStart);
        // The input shape with 1 on each reduced axis has as many elements as the result, in the
        // same order, whether or not the result keeps those dimensions. One index computation
        // therefore serves both layouts.
        std::vector<int32_t> kept = in.fDims;
        for (int32_t axis : axes)
            kept[size_t(axis)] = 1;
        // The broadcast runs the other way round from usual: the result is the operand being
        // stretched, so many n share one at[0]. With an input of {2, 3} and axis 1, kept is {2,
        // 1}, and input element 4 (row 1, column 1) folds into y[1].
        forEachBroadcast<1>(in.fDims, {&kept}, [&](int64_t n, const std::array<int64_t, 1>& at) {
            y[at[0]] = iFold(y[at[0]], x[n]);
        });
    }

    // Start value for a maximum. Floating types use minus infinity, since the lowest finite value
    // would win over an input made up only of minus infinities; integers have no infinity and use
    // their smallest value.
    template <typename T>
    T lowest()
    {
        return std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::lowest();
    }
    // Counterpart of lowest() for a minimum: plus infinity where the type has one, otherwise its
    // largest value.
    template <typename T>
    T highest()
    {
        return std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity() : std::numeric_limits<T>::max();
    }

    void evalReduceMax(cOpContext& c)
    {
        withType(c.input(0)->fType, [&](auto tag) {
            using T = typename decltype(tag)::type;
            // The running value is the first argument on purpose: std::max returns its first
            // argument when the comparison is false, so a NaN element is passed over. Swapping the
            // arguments would let NaN into the result.
            reduce<T>(c, lowest<T>(), [](T a, T b) { return std::max(a, b); });
        });
    }
    void evalReduceMin(cOpContext& c)
    {
        withType(c.input(0)->fType, [&](auto tag) {
            using T = typename decltype(tag)::type;
            // As in the maximum, the running value comes first, so a NaN element does not replace
            // it.
            reduce<T>(c, highest<T>(), [](T a, T b) { return std::min(a, b); });
        });
    }
    // Integer products wrap (unsigned arithmetic) rather than overflow.
    void evalReduceProd(cOpContext& c)
    {
        withType(c.input(0)->fType, [&](auto tag) {
            using T = typename decltype(tag)::type;
            reduce<T>(c, T(1), [](T a, T b) {
                // Widening to uint64_t keeps the low bits right for signed values too, and the
                // cast back to T keeps only those that fit. For an 8-bit signed type, 100 * 3 =
                // 300 comes back as 44.
                if constexpr (std::is_integral_v<T>)
                    return T(uint64_t(a) * uint64_t(b));
                else
                    return a * b;
            });
        });
    }

    const cKernel kReduceMax{"REDUCE_MAX", prepareReduce, evalReduceMax, true};
    const cKernel kReduceMin{"REDUCE_MIN", prepareReduce, evalReduceMin, true};
    const cKernel kReduceProd{"REDUCE_PROD", prepareReduce, evalReduceProd, true};
    // Starting from false makes a reduction over an empty axis false; REDUCE_ALL starts from true,
    // so there the same case gives true.
    const cKernel kReduceAny{"REDUCE_ANY", prepareReduce,
                             [](cOpContext& c) { reduce<bool>(c, false, [](bool a, bool b) { return a || b; }); }, true};
    const cKernel kReduceAll{"REDUCE_ALL", prepareReduce,
                             [](cOpContext& c) { reduce<bool>(c, true, [](bool a, bool b) { return a && b; }); }, true};

    // ARG_MAX / ARG_MIN: one axis; the first index of the extreme; an int32 or int64 result.
    eStatus prepareArgExtreme(cOpContext& c)
    {
        if (requireCounts(c, 2, 2, 1) != eStatus::Ok)
            return eStatus::Error;
        const cTensor& in = *c.input(0);
        cTensor& out = *c.output(0);
        if (requireType(c, &in, numericTypes(), "the input") != eStatus::Ok ||
            requireType(c, &out, {eTensorType::Int32, eTensorType::Int64}, "the result") != eStatus::Ok)
            return eStatus::Error;
        const int32_t asked = c.fOp.fOptions.fOutputType;
        // A negative option is not compared with anything. Otherwise 2 must go with an Int32
        // result and 4 with an Int64 one.
        if (asked >= 0 && asked != (out.fType == eTensorType::Int32 ? 2 : 4))
            return c.fail("the options ask for another result type than the result tensor has");
        std::vector<int32_t> axes;
        if (axesOf(c, in, axes) != eStatus::Ok)
            return eStatus::Error;
        // This has to come before axes[0] is used below. A repeated axis such as {1, 1} passes,
        // because axesOf has merged it.
        if (axes.size() != 1)
            return c.fail("one axis is needed");
        // An empty axis has no index to report, and evalArgExtreme relies on this: it takes index
        // 0 as its first candidate without looking at the length.
        if (in.fDims[size_t(axes[0])] == 0)
            return c.fail("the axis is empty");
        out.fDims = in.fDims;
        // The axis is removed outright, with no option to keep it as 1: {2, 3, 4} with axis 1
        // gives {2, 4}.
        out.fDims.erase(out.fDims.begin() + axes[0]);
        return eStatus::Ok;
    }

    // One body serves both kernels; kMax only picks the direction of the comparison, at compile
    // time.
    template <bool kMax>
    void evalArgExtreme(cOpContext& c)
    {
        const cTensor& in = *c.input(0);
        cTensor& out = *c.output(0);
        std::vector<int32_t> axes;
        axesOf(c, in, axes);
        const cAxisSplit s = splitAt(in.fDims, size_t(axes[0]));
        withType(in.fType, [&](auto tag) {
            using T = typename decltype(tag)::type;
            const T* x = in.data<T>();
            for (int64_t o = 0; o < s.fOuter; ++o)
                for (int64_t i = 0; i < s.fInner; ++i)
                {
                    // Start of one line along the axis, whose elements lie fInner apart. For {2,
                    // 3, 4} and axis 1 the split is outer 2, along 3, inner 4; o = 1 and i = 2
                    // start at x[14], visit 14, 18 and 22, and write result element 6.
                    const T* base = x + o * s.fAlong * s.fInner + i;
                    int64_t best = 0;
                    // The comparison is strict, so a later equal value does not replace the
                    // earlier one: {5, 7, 7} gives 1 for the maximum. Comparisons with NaN are
                    // false, so a NaN at index 0 stays the answer and a later one is not chosen.
                    for (int64_t a = 1; a < s.fAlong; ++a)
                        if (kMax ? base[a * s.fInner] > base[best * s.fInner] : base[a * s.fInner] < base[best * s.fInner])
                            best = a;
                    const int64_t at = o * s.fInner + i;
                    // intData() doubles as the test of the result type: prepareArgExtreme admits
                    // only Int32 and Int64, so a null pointer here means Int64. The narrowing is
                    // lossless because dimensions are themselves int32.
                    if (int32_t* y = out.intData())
                        y[at] = int32_t(best);
                    else
                        out.int64Data()[at] = best;
                }
        });
    }

    const cKernel kArgMax{"ARG_MAX", prepareArgExtreme, evalArgExtreme<true>, true};
    const cKernel kArgMin{"ARG_MIN", prepareArgExtreme, evalArgExtreme<false>, true};

    // CUMSUM along a constant axis, from either end, with or without the element itself.
    eStatus prepareCumsum(cOpContext& c)
    {
        if (requireCounts(c, 2, 2, 1) != eStatus::Ok)
            return eStatus::Error;
        const cTensor& in = *c.input(0);
        if (requireType(c, &in, {eTensorType::Float32, eTensorType::Int32, eTensorType::Int64}, "the input") != eStatus::Ok)
            return eStatus::Error;
        if (c.output(0)->fType != in.fType)
            return c.fail("the result must have the input's type");
        std::vector<int32_t> axes;
        if (axesOf(c, in, axes) != eStatus::Ok)
            return eStatus::Error;
        // The operand's own element count is tested as well, so a list such as {1, 1}, which
        // axesOf merges into one axis, is refused here although prepareArgExtreme would take it.
        if (axes.size() != 1 || c.input(1)->shapeElements() != 1)
            return c.fail("one axis is needed");
        c.output(0)->fDims = in.fDims;
        return eStatus::Ok;
    }

    void evalCumsum(cOpContext& c)
    {
        const cTensor& in = *c.input(0);
        cTensor& out = *c.output(0);
        std::vector<int32_t> axes;
        axesOf(c, in, axes);
        const cAxisSplit s = splitAt(in.fDims, size_t(axes[0]));
        const bool exclusive = c.fOp.fOptions.fExclusive, reverse = c.fOp.fOptions.fReverse;
        withType(in.fType, [&](auto tag) {
            using T = typename decltype(tag)::type;
            // prepareCumsum does not admit Bool, so the bool instantiation is left empty and a
            // running sum is never compiled for it.
            if constexpr (!std::is_same_v<T, bool>)
            {
                const T* x = in.data<T>();
                T* y = out.data<T>();
                for (int64_t o = 0; o < s.fOuter; ++o)
                    for (int64_t i = 0; i < s.fInner; ++i)
                    {
                        // The sum restarts for each line along the axis, so lines do not affect
                        // one another.
                        T sum = T(0);
                        for (int64_t step = 0; step < s.fAlong; ++step)
                        {
                            // Only the order of the walk is reversed; each sum is still written at
                            // its own element's position. For {1, 2, 3} the plain result is {1, 3,
                            // 6}, exclusive {0, 1, 3}, reverse {6, 5, 3}, and both together {5, 3,
                            // 0}.
                            const int64_t a = reverse ? s.fAlong - 1 - step : step;
                            const int64_t at = (o * s.fAlong + a) * s.fInner + i;
                            // The exclusive form writes before x[at] is added, and so before it is
                            // read. The input and the result must therefore not share a buffer.
                            if (exclusive)
                                y[at] = sum;
                            // Integer sums go through unsigned arithmetic so that they wrap;
                            // signed overflow would be undefined behaviour.
                            if constexpr (std::is_integral_v<T>)
                                sum = T(uint64_t(sum) + uint64_t(x[at]));
                            else
                                sum += x[at];
                            if (!exclusive)
                                y[at] = sum;
                        }
                    }
            }
        });
    }

    const cKernel kCumsum{"CUMSUM", prepareCumsum, evalCumsum, true};

    // UNSORTED_SEGMENT_*: data [ids dims..., rest], int32 segment ids, a constant segment count;
    // result [segments, rest]. Negative ids are left out, an id past the count fails the invoke (as
    // TensorFlow Lite's kernel does); empty segments hold the start.
    eStatus prepareSegments(cOpContext& c)
    {
        if (requireCounts(c, 3, 3, 1) != eStatus::Ok ||
            requireType(c, c.input(0), {eTensorType::Float32, eTensorType::Int32}, "the data") != eStatus::Ok ||
            requireType(c, c.input(1), {eTensorType::Int32}, "the segment ids") != eStatus::Ok)
            return eStatus::Error;
        const cTensor& data = *c.input(0);
        const cTensor& ids = *c.input(1);
        std::vector<int64_t> count;
        // The size is tested before count[0] is read, and the upper bound before the count is
        // narrowed to int32 for the result's first dimension.
        if (!knownInts(c.input(2), count) || count.size() != 1 || count[0] < 0 || count[0] > kMaxTensorElements)
            return c.fail("the segment count must be one constant of at least 0");
        // The rank comparison must come first, since std::equal walks the whole ids shape and
        // would run past the end of a shorter data shape.
        if (ids.fDims.size() > data.fDims.size() || !std::equal(ids.fDims.begin(), ids.fDims.end(), data.fDims.begin()))
            return c.fail("segment ids " + dimsText(ids.fDims) + " do not lead the data " + dimsText(data.fDims));
        if (c.output(0)->fType != data.fType)
            return c.fail("the result must have the data's type");
        // With ids of {2, 3}, data of {2, 3, 4} and a count of 5, the result is {5, 4}: the
        // dimensions covered by the ids collapse into the segment dimension.
        std::vector<int32_t> dims = {int32_t(count[0])};
        dims.insert(dims.end(), data.fDims.begin() + int64_t(ids.fDims.size()), data.fDims.end());
        if (elementCount(dims) < 0)
            return c.fail("the result is too large");
        c.output(0)->fDims = dims;
        return eStatus::Ok;
    }

    // Shared by all the segment kernels. The start is a double because that holds both the float
    // and the int32 extremes exactly, so T(iStart) gives back the intended value.
    template <typename F>
    void segments(cOpContext& c, double iStart, F iFold)
    {
        const cTensor& data = *c.input(0);
        const cTensor& ids = *c.input(1);
        cTensor& out = *c.output(0);
        const int64_t segmentsCount = out.fDims[0];
        // Number of elements that one segment id governs, 20 / 5 = 4 for a result of {5, 4}. The
        // test avoids dividing by zero when there are no segments.
        const int64_t inner = segmentsCount == 0 ? 0 : out.elements() / segmentsCount;
        // The ids are only checked for type and shape by prepareSegments, so their values are
        // examined here. A full pass before the first write means that a bad id fails the run with
        // the result untouched.
        for (int64_t i = 0; i < ids.elements(); ++i)
            if (ids.intData()[i] >= segmentsCount)
                return c.failRun(std::string(builtinOperatorName(c.fOp.fCode)) + ": segment id " +
                                 std::to_string(ids.intData()[i]) + " (entry " + std::to_string(i) +
                                 " of the segment ids) is not below the segment count " + std::to_string(segmentsCount));
        withType(data.fType, [&](auto tag) {
            using T = typename decltype(tag)::type;
            // Only the two data types that the prepare functions admit get a body; for other types
            // nothing is compiled.
            if constexpr (std::is_same_v<T, float> || std::is_same_v<T, int32_t>)
            {
                const T* x = data.data<T>();
                T* y = out.data<T>();
                std::fill(y, y + out.elements(), T(iStart));
                for (int64_t i = 0; i < ids.elements(); ++i)
                {
                    const int64_t id = ids.intData()[i];
                    // The check above lets negative ids through, so they must be skipped before id
                    // * inner is used, which would point in front of the result.
                    if (id < 0)
                        continue;
                    // Data rows {1, 2}, {3, 4}, {5, 6} with ids {1, -1, 1}, a count of 3 and a sum
                    // give {0, 0}, {6, 8}, {0, 0}: rows 0 and 2 meet in segment 1 and row 1 is
                    // dropped.
                    for (int64_t k = 0; k < inner; ++k)
                        y[id * inner + k] = iFold(y[id * inner + k], x[i * inner + k]);
                }
            }
        });
    }

    const cKernel kSegmentSum{"UNSORTED_SEGMENT_SUM", prepareSegments, [](cOpContext& c) {
                                  segments(c, 0.0, [](auto a, auto b) {
                                      using T = decltype(a);
                                      // Int32 sums wrap through uint32_t, so the largest int32
                                      // plus 1 becomes the smallest instead of overflowing.
                                      if constexpr (std::is_integral_v<T>)
                                          return T(uint32_t(a) + uint32_t(b));
                                      else
                                          return a + b;
                                  });
                              }, true};
    // The start is 1, the neutral value of a product, so a segment that no id names holds 1 and
    // not 0.
    const cKernel kSegmentProd{"UNSORTED_SEGMENT_PROD", prepareSegments, [](cOpContext& c) {
                                   segments(c, 1.0, [](auto a, auto b) {
                                       using T = decltype(a);
                                       if constexpr (std::is_integral_v<T>)
                                           return T(uint32_t(a) * uint32_t(b));
                                       else
                                           return a * b;
                                   });
                               }, true};
    // SEGMENT_SUM: sorted segment ids, known while allocating (they give the result's length).
    eStatus prepareSegmentSum(cOpContext& c)
    {
        if (requireCounts(c, 2, 2, 1) != eStatus::Ok ||
            requireType(c, c.input(0), {eTensorType::Float32, eTensorType::Int32}, "the data") != eStatus::Ok ||
            requireType(c, c.input(1), {eTensorType::Int32}, "the segment ids") != eStatus::Ok)
            return eStatus::Error;
        const cTensor& data = *c.input(0);
        std::vector<int64_t> ids;
        // The tests are ordered so that data.fDims[0] is read only once the data is known to have
        // at least one dimension.
        if (!knownInts(c.input(1), ids) || c.input(1)->fDims.size() != 1 || data.fDims.empty() ||
            int64_t(data.fDims[0]) != int64_t(ids.size()))
            return c.fail("SEGMENT_SUM needs constant int32 segment ids, one per first index of the data");
        // Sorting matters because the last id is taken as the largest when the result is sized.
        // The upper bound keeps the later + 1 and the narrowing to int32 from being reached with
        // an oversized id.
        for (size_t i = 0; i < ids.size(); ++i)
            if (ids[i] < 0 || ids[i] > kMaxTensorElements || (i > 0 && ids[i] < ids[i - 1]))
                return c.fail("SEGMENT_SUM needs sorted segment ids of at least 0");
        if (c.output(0)->fType != data.fType)
            return c.fail("the result must have the data's type");
        std::vector<int32_t> dims = data.fDims;
        // Ids {0, 0, 2} give three rows, of which row 1 has no data and stays 0. With no ids at
        // all there is no last one to read, and the result has zero rows.
        dims[0] = ids.empty() ? 0 : int32_t(ids.back() + 1);
        if (elementCount(dims) < 0)
            return c.fail("the result is too large");
        c.output(0)->fDims = dims;
        return eStatus::Ok;
    }

    // Runs the same loop as the unsorted sum. There is no count operand to consult, because
    // segments() takes the count from the result's first dimension, as set by prepareSegmentSum.
    const cKernel kSegmentSumSorted{"SEGMENT_SUM", prepareSegmentSum, [](cOpContext& c) {
                                        segments(c, 0.0, [](auto a, auto b) {
                                            using T = decltype(a);
                                            if constexpr (std::is_integral_v<T>)
                                                return T(uint32_t(a) + uint32_t(b));
                                            else
                                                return a + b;
                                        });
                                    }, true};

    // Empty segments hold the type's lowest (maximum) or highest (minimum) value.
    const cKernel kSegmentMax{"UNSORTED_SEGMENT_MAX", prepareSegments, [](cOpContext& c) {
                                  // The start is chosen before withType supplies the element type,
                                  // hence the explicit branch. It is the lowest finite float,
                                  // unlike REDUCE_MAX, which starts from minus infinity.
                                  if (c.input(0)->fType == eTensorType::Float32)
                                      segments(c, double(std::numeric_limits<float>::lowest()), [](auto a, auto b) { return std::max(a, b); });
                                  else
                                      segments(c, double(std::numeric_limits<int32_t>::lowest()), [](auto a, auto b) { return std::max(a, b); });
                              }, true};
    // The int32 start, 2147483647, survives the trip through double exactly; a float parameter
    // would round it up to 2147483648, which no longer fits.
    const cKernel kSegmentMin{"UNSORTED_SEGMENT_MIN", prepareSegments, [](cOpContext& c) {
                                  if (c.input(0)->fType == eTensorType::Float32)
                                      segments(c, double(std::numeric_limits<float>::max()), [](auto a, auto b) { return std::min(a, b); });
                                  else
                                      segments(c, double(std::numeric_limits<int32_t>::max()), [](auto a, auto b) { return std::min(a, b); });
                              }, true};
}

namespace Inference
{
    void addReductionKernels(std::map<int32_t, const cKernel*>& ioKernels)
    {
        using namespace ReductionKernels;
        // A kernel becomes reachable by operator code only through a row here. The map stores
        // pointers to the constants above, which live as long as the program, and an entry already
        // present for the same code is replaced.
        for (auto [code, kernel] : std::initializer_list<std::pair<int32_t, const cKernel*>>{
                 {eOp_ReduceMax, &kReduceMax}, {eOp_ReduceMin, &kReduceMin}, {eOp_ReduceProd, &kReduceProd},
                 {eOp_ReduceAny, &kReduceAny}, {eOp_ReduceAll, &kReduceAll}, {eOp_ArgMax, &kArgMax},
                 {eOp_ArgMin, &kArgMin}, {eOp_Cumsum, &kCumsum}, {eOp_UnsortedSegmentSum, &kSegmentSum},
                 {eOp_UnsortedSegmentProd, &kSegmentProd}, {eOp_UnsortedSegmentMax, &kSegmentMax},
                 {eOp_UnsortedSegmentMin, &kSegmentMin}, {eOp_SegmentSum, &kSegmentSumSorted}})
            ioKernels[code] = kernel;
    }
}
