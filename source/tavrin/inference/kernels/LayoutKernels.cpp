// Operators that move elements without computing on them: padding, slicing, transposing,
// splitting, packing and the space/batch reorderings. Each works out, for every output element, the
// input element it copies (or none: a zero), so all of them serve every element type.

#include "tavrin/inference/support/TypedKernelSupport.h"

namespace Inference
{
    namespace
    {
        using namespace KernelSupport;
        using TypedSupport::moveElements;
        using TypedSupport::rowStrides;

        // Compares every output with input 0, so it suits only operators whose data is input 0.
        // Callers run it after requireCounts in the same condition, so the operand counts are
        // settled before it reads any type.
        eStatus sameType(cOpContext& c)
        {
            for (size_t k = 0; k < c.fOp.fOutputs.size(); ++k)
                if (c.output(k)->fType != c.input(0)->fType)
                    return c.fail("the result must keep the input's type");
            return eStatus::Ok;
        }

        // A constant int32 operand of exactly iCount values.
        bool constantList(cOpContext& c, size_t iPosition, size_t iCount, std::vector<int32_t>& oValues)
        {
            // False covers both an operand that cannot be read as int32 values and one with the
            // wrong number of them, so callers may index oValues up to iCount without a further
            // check.
            return constantInts(c.input(iPosition), oValues) && oValues.size() == iCount;
        }

        // PAD: paddings [rank, 2] of (before, after).
        eStatus preparePad(cOpContext& c)
        {
            // The order matters: the counts are checked before sameType looks at the tensors.
            if (requireCounts(c, 2, 2, 1) != eStatus::Ok || sameType(c) != eStatus::Ok)
                return eStatus::Error;
            const std::vector<int32_t>& in = c.input(0)->fDims;
            std::vector<int32_t> pads;
            // Paddings computed by an earlier operator have no values yet, so only their count is
            // checked and the shape is left open until the run.
            if (computedWhileRunning(c.input(1)) && intsOfCount(c.input(1), int64_t(in.size()) * 2))
                return c.prepareWhenRunning(false);
            if (!constantList(c, 1, in.size() * 2, pads))
                return c.fail("PAD needs int32 paddings of [rank, 2]");
            std::vector<int32_t> dims(in.size());
            for (size_t d = 0; d < in.size(); ++d)
            {
                // Summed in 64 bits, so that three large int32 values cannot wrap before the range
                // test below. A dimension of 5 with paddings (1, 2) gives 8.
                const int64_t size = int64_t(in[d]) + pads[2 * d] + pads[2 * d + 1];
                if (pads[2 * d] < 0 || pads[2 * d + 1] < 0 || size > std::numeric_limits<int32_t>::max())
                    return c.fail("PAD paddings must be non-negative and fit");
                dims[d] = int32_t(size);
            }
            // Each dimension may fit while their product does not; elementCount reports that with
            // a negative result.
            if (elementCount(dims) < 0)
                return c.fail("PAD result too large");
            c.output(0)->fDims = dims;
            return eStatus::Ok;
        }

        // iCount elements of iSize bytes set to the padding's value: zero bytes, or the stored value of
        // a quantised zero, which the padding of int8, uint8 and int16 values takes as the converter's
        // runtime does.
        void fillPadding(uint8_t* oTo, int64_t iCount, size_t iSize, int32_t iZero)
        {
            // A one-byte type can take any fill value through memset, which keeps only the low
            // byte: -128 is written as 0x80. A zero value is all zero bits in wider types too.
            // What remains is a non-zero fill of wider elements, which evalPad asks for only with
            // int16, hence the cast below.
            if (iZero == 0 || iSize == 1)
                std::memset(oTo, iZero, size_t(iCount) * iSize);
            else
                std::fill_n(reinterpret_cast<int16_t*>(oTo), iCount, int16_t(iZero));
        }

        // Row by row in bytes: the dimensions after the last padded one are copied whole with it, so a
        // row is one copy with the padding before and after it filled.
        void evalPad(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            cTensor& out = *c.output(0);
            std::vector<int32_t> pads;
            // The paddings are read again here instead of being kept from preparePad, so values
            // that only became known during the run are picked up as well.
            constantInts(c.input(1), pads);
            const size_t size = elementSize(out.fType);
            // Only these three types with exactly one zero point use the stored zero; every other
            // tensor is padded with zero bytes. fillPadding relies on this, since its wide branch
            // writes int16 values.
            const bool storedZero = (out.fType == eTensorType::Int8 || out.fType == eTensorType::UInt8 ||
                                     out.fType == eTensorType::Int16) && out.fQuantization.fZeroPoints.size() == 1;
            const int32_t zero = storedZero ? out.fQuantization.fZeroPoints[0] : 0;
            // Leaving here also guarantees that outRow below is at least 1, without which the row
            // loop would not advance.
            if (out.elements() == 0)
                return;
            uint8_t* to = static_cast<uint8_t*>(out.rawData());
            // With no input elements the output is padding alone, so one fill covers it and no
            // input row is looked up.
            if (in.elements() == 0)
                return fillPadding(to, out.elements(), size, zero);
            // The row: the last padded dimension with every one after it.
            size_t last = in.fDims.size();
            // Drops trailing dimensions without padding, but stops at 1 so that dimension 0 can
            // still serve as the row. For a shape of [2, 3, 4, 5] padded only in dimension 1, last
            // ends at 2 and rowDim is 1.
            while (last > 1 && pads[2 * (last - 1)] == 0 && pads[2 * (last - 1) + 1] == 0)
                --last;
            const size_t rowDim = last == 0 ? 0 : last - 1;
            // Elements in one step of the row dimension. In the [2, 3, 4, 5] example this is 4 * 5
            // = 20, so a row holds 60 elements, and paddings of (1, 1) add 20 before and 20 after
            // it.
            int64_t inner = 1;
            for (size_t d = rowDim + 1; d < in.fDims.size(); ++d)
                inner *= in.fDims[d];
            // A scalar has no dimensions and so no paddings to index. It is treated as a row of
            // one element with nothing around it.
            const int64_t before = in.fDims.empty() ? 0 : int64_t(pads[2 * rowDim]) * inner;
            const int64_t after = in.fDims.empty() ? 0 : int64_t(pads[2 * rowDim + 1]) * inner;
            const int64_t row = in.fDims.empty() ? 1 : int64_t(in.fDims[rowDim]) * inner;
            const int64_t outRow = before + row + after;
            const uint8_t* from = static_cast<const uint8_t*>(in.rawData());
            // Over the output's rows: one inside the input copies the next input row.
            std::vector<int32_t> index(rowDim, 0);
            // outRow is the product of the output dimensions from rowDim on, so it divides the
            // element count exactly and the last row ends at the end of the buffer.
            for (int64_t at = 0; at < out.elements(); at += outRow, to += size_t(outRow) * size)
            {
                bool inside = true;
                // Tests the outer dimensions only. A row that lies in the padding of any one of
                // them has no input behind it and is filled whole.
                for (size_t d = 0; d < rowDim; ++d)
                    inside = inside && index[d] >= pads[2 * d] && index[d] < pads[2 * d] + in.fDims[d];
                if (inside)
                {
                    fillPadding(to, before, size, zero);
                    std::memcpy(to + size_t(before) * size, from, size_t(row) * size);
                    fillPadding(to + size_t(before + row) * size, after, size, zero);
                    // The input pointer moves only for inside rows. Those come up in the same
                    // order as the input's own rows, so no input offset has to be computed.
                    from += size_t(row) * size;
                }
                else
                    fillPadding(to, outRow, size, zero);
                // Counts the outer index up like an odometer: the last outer dimension moves
                // first, and one that reaches its output size returns to 0 and carries into the
                // dimension before it.
                for (size_t d = rowDim; d-- > 0;)
                {
                    if (++index[d] < out.fDims[d])
                        break;
                    index[d] = 0;
                }
            }
        }

        // A kernel pairs a prepare step, which checks the operands and sets the output shapes,
        // with an eval step, which fills the data. The eval steps here do not repeat the checks,
        // so prepare must have succeeded first.
        const cKernel kPad{"PAD", preparePad, evalPad};

        // Slices as a start, a step and a count per dimension; shrunk dimensions leave the shape.
        struct cSliceSpec
        {
            // Both are per input dimension and count elements of that dimension, not of the
            // buffer. The step may be negative, which walks the dimension backwards from the
            // start.
            std::vector<int64_t> fStart, fStep;
            std::vector<int32_t> fCounts;  // per input dimension
            // A shrunk dimension has a count of 1 and no index in the output, so evalSlice must
            // skip it when it pairs output indices with input dimensions.
            std::vector<bool> fShrink;
        };

        // Shared by both slice operators. iSpec is the function that turns the operands into a
        // cSliceSpec; it runs again on each evaluation, so begins and ends computed during the run
        // take effect.
        template <typename F>
        void evalSlice(cOpContext& c, F iSpec)
        {
            const cTensor& in = *c.input(0);
            cSliceSpec spec;
            iSpec(c, spec);
            const std::vector<int64_t> strides = rowStrides(in.fDims);
            // The function passed to moveElements maps an output index to the flat position of the
            // input element to copy.
            moveElements(in, *c.output(0), [&](const std::vector<int32_t>& iIndex) {
                int64_t source = 0;
                size_t at = 0;
                for (size_t d = 0; d < in.fDims.size(); ++d)
                {
                    // The output index has fewer entries than the input has dimensions when some
                    // are shrunk, so at advances only for the kept ones. With input [4, 5],
                    // dimension 0 shrunk at 2 and dimension 1 starting at 1, output index [3]
                    // reads 2 * 5 + (1 + 3) = 14.
                    const int64_t position = spec.fShrink[d] ? 0 : iIndex[at++];
                    source += (spec.fStart[d] + position * spec.fStep[d]) * strides[d];
                }
                return source;
            });
        }

        eStatus finishSlice(cOpContext& c, const cSliceSpec& iSpec)
        {
            // When every dimension is shrunk the list stays empty, which makes the result a
            // scalar.
            std::vector<int32_t> dims;
            for (size_t d = 0; d < iSpec.fCounts.size(); ++d)
                if (!iSpec.fShrink[d])
                    dims.push_back(iSpec.fCounts[d]);
            c.output(0)->fDims = dims;
            return eStatus::Ok;
        }

        // SLICE: begin and size (-1: to the end) per dimension.
        bool sliceSpec(cOpContext& c, cSliceSpec& oSpec)
        {
            const std::vector<int32_t>& in = c.input(0)->fDims;
            std::vector<int32_t> begin, size;
            if (!constantList(c, 1, in.size(), begin) || !constantList(c, 2, in.size(), size))
                return false;
            oSpec = cSliceSpec{};
            for (size_t d = 0; d < in.size(); ++d)
            {
                // A size of -1 takes what is left after begin: dimension 10 with begin 4 gives 6.
                // The 64-bit type also keeps begin + count in the next test from wrapping.
                const int64_t count = size[d] == -1 ? int64_t(in[d]) - begin[d] : size[d];
                // A begin past the end together with size -1 makes count negative and is refused
                // here, as is any size below -1. A begin equal to the dimension is accepted with a
                // count of 0.
                if (begin[d] < 0 || count < 0 || begin[d] + count > in[d])
                    return false;
                oSpec.fStart.push_back(begin[d]);
                oSpec.fStep.push_back(1);
                oSpec.fCounts.push_back(int32_t(count));
                oSpec.fShrink.push_back(false);
            }
            return true;
        }

        eStatus prepareSlice(cOpContext& c)
        {
            if (requireCounts(c, 3, 3, 1) != eStatus::Ok || sameType(c) != eStatus::Ok)
                return eStatus::Error;
            const std::vector<int32_t>& in = c.input(0)->fDims;
            if (computedWhileRunning(c.input(1)) || computedWhileRunning(c.input(2)))
            {
                // The number of values is known even before the values are, so a wrong count
                // already fails here.
                if (!intsOfCount(c.input(1), int64_t(in.size())) || !intsOfCount(c.input(2), int64_t(in.size())))
                    return c.fail("SLICE needs int32 begin and size of one value per dimension of " + dimsText(in));
                // A known size without -1 gives the shape whatever the begin.
                std::vector<int32_t> size;
                bool shaped = constantList(c, 2, in.size(), size);
                // A size of -1 depends on begin, and one above the dimension cannot fit, so either
                // leaves the shape open.
                for (size_t d = 0; shaped && d < in.size(); ++d)
                    shaped = size[d] >= 0 && size[d] <= in[d];
                if (shaped)
                    c.output(0)->fDims = size;
                // The argument says whether the output shape is already set, or still has to be
                // worked out once the operands have values.
                return c.prepareWhenRunning(shaped);
            }
            cSliceSpec spec;
            if (!sliceSpec(c, spec))
                return c.fail("SLICE needs int32 begin and size within " + dimsText(in));
            return finishSlice(c, spec);
        }

        const cKernel kSlice{"SLICE", prepareSlice,
                             [](cOpContext& c) { evalSlice(c, [](cOpContext& ic, cSliceSpec& s) { sliceSpec(ic, s); }); }};

        // STRIDED_SLICE: begin, end and strides per dimension with the begin, end and shrink masks,
        // each end counted from its begin when the options say offset (the ellipsis and new-axis
        // masks are not run).
        bool stridedSliceSpec(cOpContext& c, cSliceSpec& oSpec)
        {
            const std::vector<int32_t>& in = c.input(0)->fDims;
            const cOperatorOptions& o = c.fOp.fOptions;
            std::vector<int32_t> begin, end, strides;
            if (!constantList(c, 1, in.size(), begin) || !constantList(c, 2, in.size(), end) ||
                !constantList(c, 3, in.size(), strides) || o.fEllipsisMask != 0 || o.fNewAxisMask != 0)
                return false;
            oSpec = cSliceSpec{};
            for (size_t d = 0; d < in.size(); ++d)
            {
                const int64_t size = in[d], step = strides[d];
                // The masks hold one bit per dimension, and the d < 32 test keeps the shift within
                // the width of a 32-bit mask.
                const bool shrink = d < 32 && (o.fShrinkAxisMask >> d & 1);
                if (step == 0)
                    return false;
                // Turns a begin or end into a position that fits the direction of the step. iBegin
                // matters only for a masked value, where begin and end fall on opposite sides of
                // the dimension.
                auto normalise = [&](int64_t iValue, bool iMasked, bool iBegin) {
                    if (iMasked && iBegin)
                        return step > 0 ? int64_t(0) : size - 1;
                    // The masked end lies one past the last element visited: size when going
                    // forward, -1 when going backward. It is returned directly, because the wrap
                    // below would turn -1 into the last element.
                    if (iMasked)
                        return step > 0 ? size : int64_t(-1);
                    // Negative values count from the end, so -1 in a dimension of 10 becomes 9.
                    // The clamp then allows 0 to size going forward and -1 to size - 1 going
                    // backward, so out-of-range values shorten the slice instead of failing.
                    const int64_t value = iValue < 0 ? iValue + size : iValue;
                    return step > 0 ? std::min(std::max(value, int64_t(0)), size)
                                    : std::min(std::max(value, int64_t(-1)), size - 1);
                };
                int64_t first = normalise(begin[d], d < 32 && (o.fBeginMask >> d & 1), true);
                int64_t count;
                if (shrink)
                {
                    // A shrunk dimension picks a single element, so its begin is taken again
                    // without mask or clamp, and an index outside the dimension is refused instead
                    // of being moved to the edge. The end is not looked at.
                    first = begin[d] < 0 ? int64_t(begin[d]) + size : begin[d];
                    if (first < 0 || first >= size)
                        return false;
                    count = 1;
                }
                else
                {
                    // With the offset option the end is a distance from the normalised begin:
                    // begin 2 and end 3 give a last position of 5.
                    const int64_t last = normalise(end[d] + (o.fOffset ? first : 0), d < 32 && (o.fEndMask >> d & 1), false);
                    // Both forms divide rounding up, so that a partial last step still counts.
                    // From 1 to 8 by 3 gives (7 + 2) / 3 = 3 elements: 1, 4, 7. From 9 down to -1
                    // by -4 gives (10 + 3) / 4 = 3 elements: 9, 5, 1.
                    count = step > 0 ? (last - first + step - 1) / step : (first - last - step - 1) / -step;
                    // An end on the wrong side of the begin makes the quotient negative; the slice
                    // is then empty, not an error.
                    count = std::max<int64_t>(count, 0);
                }
                // For an empty dimension first may lie one past the data, so a harmless 0 is
                // stored in its place.
                oSpec.fStart.push_back(count > 0 ? first : 0);
                oSpec.fStep.push_back(step);
                oSpec.fCounts.push_back(int32_t(count));
                oSpec.fShrink.push_back(shrink);
            }
            return true;
        }

        eStatus prepareStridedSlice(cOpContext& c)
        {
            if (requireCounts(c, 4, 4, 1) != eStatus::Ok || sameType(c) != eStatus::Ok)
                return eStatus::Error;
            const int64_t rank = int64_t(c.input(0)->fDims.size());
            // Begin, end and strides all shape the result, so one of them being computed during
            // the run is enough to leave the shape open.
            if (computedWhileRunning(c.input(1)) || computedWhileRunning(c.input(2)) || computedWhileRunning(c.input(3)))
            {
                if (!intsOfCount(c.input(1), rank) || !intsOfCount(c.input(2), rank) || !intsOfCount(c.input(3), rank))
                    return c.fail("STRIDED_SLICE needs int32 begin, end and strides of one value per dimension of " +
                                  dimsText(c.input(0)->fDims));
                return c.prepareWhenRunning(false);
            }
            cSliceSpec spec;
            if (!stridedSliceSpec(c, spec))
                return c.fail("STRIDED_SLICE needs int32 begin, end and non-zero strides within " +
                              dimsText(c.input(0)->fDims) + " and no ellipsis or new axis");
            return finishSlice(c, spec);
        }

        const cKernel kStridedSlice{"STRIDED_SLICE", prepareStridedSlice, [](cOpContext& c) {
                                        evalSlice(c, [](cOpContext& ic, cSliceSpec& s) { stridedSliceSpec(ic, s); });
                                    }};

        // TRANSPOSE: output dimension i is input dimension perm[i].
        bool permutation(cOpContext& c, std::vector<int32_t>& oPerm)
        {
            const size_t rank = c.input(0)->fDims.size();
            if (!constantList(c, 1, rank, oPerm))
                return false;
            std::vector<bool> seen(rank, false);
            for (int32_t axis : oPerm)
            {
                // With exactly rank values, each in range and none repeated, every axis must occur
                // once. For rank 2, [0, 0] fails on the second 0.
                if (axis < 0 || size_t(axis) >= rank || seen[size_t(axis)])
                    return false;
                seen[size_t(axis)] = true;
            }
            return true;
        }

        eStatus prepareTranspose(cOpContext& c)
        {
            if (requireCounts(c, 2, 2, 1) != eStatus::Ok || sameType(c) != eStatus::Ok)
                return eStatus::Error;
            std::vector<int32_t> perm;
            // The output shape depends on the order of the axes, so it cannot be set before the
            // permutation has values.
            if (computedWhileRunning(c.input(1)) && intsOfCount(c.input(1), int64_t(c.input(0)->fDims.size())))
                return c.prepareWhenRunning(false);
            if (!permutation(c, perm))
                return c.fail("TRANSPOSE needs an int32 permutation of the rank");
            std::vector<int32_t> dims;
            // An input of [2, 3, 4] with permutation [2, 0, 1] becomes [4, 2, 3].
            for (int32_t axis : perm)
                dims.push_back(c.input(0)->fDims[size_t(axis)]);
            c.output(0)->fDims = dims;
            return eStatus::Ok;
        }

        void evalTranspose(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            std::vector<int32_t> perm;
            permutation(c, perm);
            const std::vector<int64_t> strides = rowStrides(in.fDims);
            moveElements(in, *c.output(0), [&](const std::vector<int32_t>& iIndex) {
                int64_t source = 0;
                // Each output index moves along the input axis it came from. With input [2, 3, 4],
                // strides [12, 4, 1] and permutation [2, 0, 1], output index [1, 0, 2] reads 1 * 1
                // + 0 * 12 + 2 * 4 = 9, which is input element [0, 2, 1].
                for (size_t i = 0; i < perm.size(); ++i)
                    source += iIndex[i] * strides[size_t(perm[i])];
                return source;
            });
        }

        const cKernel kTranspose{"TRANSPOSE", prepareTranspose, evalTranspose};

        // SPLIT (axis, input) and SPLIT_V (input, sizes, axis): consecutive pieces along one axis.
        bool splitAxis(cOpContext& c, size_t iAxisInput, size_t iDataInput, int32_t& oAxis)
        {
            std::vector<int32_t> axis;
            const int32_t rank = int32_t(c.input(iDataInput)->fDims.size());
            if (!constantList(c, iAxisInput, 1, axis))
                return false;
            // A negative axis counts from the end. For scalar data the rank is 0 and no axis
            // passes the range test.
            oAxis = axis[0] < 0 ? axis[0] + rank : axis[0];
            return oAxis >= 0 && oAxis < rank;
        }

        // The pieces' sizes along the axis, checked against the data input.
        bool splitSizes(cOpContext& c, bool iVariable, int32_t& oAxis, std::vector<int32_t>& oSizes)
        {
            // The two operators order their operands differently: SPLIT has the axis at 0 and the
            // data at 1, SPLIT_V has the data at 0, the sizes at 1 and the axis at 2.
            const size_t data = iVariable ? 0 : 1;
            if (!splitAxis(c, iVariable ? 2 : 0, data, oAxis))
                return false;
            const int32_t along = c.input(data)->fDims[size_t(oAxis)];
            const size_t pieces = c.fOp.fOutputs.size();
            if (!iVariable)
            {
                // Equal pieces must divide the dimension exactly: 6 into 3 gives 2 each, while 7
                // into 3 is refused. The divisor is not zero because prepareSplit rejects an
                // operator without outputs first.
                if (along % int32_t(pieces) != 0)
                    return false;
                oSizes.assign(pieces, along / int32_t(pieces));
                return true;
            }
            if (!constantList(c, 1, pieces, oSizes))
                return false;
            int64_t known = 0;
            int free = -1;
            for (size_t i = 0; i < pieces; ++i)
            {
                // One size may be -1, meaning the rest. A second -1 no longer matches this case
                // and is refused as a negative size by the next one.
                if (oSizes[i] == -1 && free < 0)
                    free = int(i);
                else if (oSizes[i] < 0)
                    return false;
                else
                    known += oSizes[i];
            }
            if (free >= 0)
            {
                if (known > along)
                    return false;
                // A dimension of 10 with sizes [3, -1, 2] gives the free piece 5. Setting known to
                // the full length then lets the final comparison pass.
                oSizes[size_t(free)] = int32_t(along - known);
                known = along;
            }
            return known == along;
        }

        eStatus prepareSplit(cOpContext& c, bool iVariable)
        {
            if (c.fOp.fOutputs.empty() || requireCounts(c, iVariable ? 3 : 2, iVariable ? 3 : 2, c.fOp.fOutputs.size()) != eStatus::Ok)
                return c.fail("a split needs its inputs and at least one output");
            const cTensor* in = c.input(iVariable ? 0 : 1);
            // sameType cannot be used here because input 0 of SPLIT is the axis, not the data.
            for (size_t k = 0; k < c.fOp.fOutputs.size(); ++k)
                if (c.output(k)->fType != in->fType)
                    return c.fail("the pieces must keep the input's type");
            const cTensor* along = c.input(iVariable ? 2 : 0);
            // The axis can be computed during the run in either operator, the sizes only in
            // SPLIT_V. Their counts are known beforehand: one axis, and one size per output.
            if ((computedWhileRunning(along) && intsOfCount(along, 1)) ||
                (iVariable && computedWhileRunning(c.input(1)) && intsOfCount(c.input(1), int64_t(c.fOp.fOutputs.size()))))
                return c.prepareWhenRunning(false);
            int32_t axis;
            std::vector<int32_t> sizes;
            if (!splitSizes(c, iVariable, axis, sizes))
                return c.fail("the split of " + dimsText(in->fDims) + " into " + std::to_string(c.fOp.fOutputs.size()) +
                              " pieces does not fit");
            for (size_t k = 0; k < sizes.size(); ++k)
            {
                std::vector<int32_t> dims = in->fDims;
                dims[size_t(axis)] = sizes[k];
                c.output(k)->fDims = dims;
            }
            return eStatus::Ok;
        }

        void evalSplit(cOpContext& c, bool iVariable)
        {
            const cTensor& in = *c.input(iVariable ? 0 : 1);
            int32_t axis;
            std::vector<int32_t> sizes;
            splitSizes(c, iVariable, axis, sizes);
            const std::vector<int64_t> strides = rowStrides(in.fDims);
            // The start of the current piece along the axis, which is the sum of the sizes before
            // it. It moves on only after the piece has been written, because the index function
            // reads it by reference.
            int64_t offset = 0;
            for (size_t k = 0; k < sizes.size(); ++k)
            {
                cTensor& out = *c.output(k);
                moveElements(in, out, [&](const std::vector<int32_t>& iIndex) {
                    // For an input of [2, 6] split along axis 1 into 2 and 4, the second piece has
                    // offset 2, and its index [1, 3] reads 2 * 1 + 1 * 6 + 3 = 11, the last input
                    // element.
                    int64_t source = offset * strides[size_t(axis)];
                    for (size_t d = 0; d < iIndex.size(); ++d)
                        source += iIndex[d] * strides[d];
                    return source;
                });
                offset += sizes[k];
            }
        }

        const cKernel kSplit{"SPLIT", [](cOpContext& c) { return prepareSplit(c, false); },
                             [](cOpContext& c) { evalSplit(c, false); }};
        const cKernel kSplitV{"SPLIT_V", [](cOpContext& c) { return prepareSplit(c, true); },
                              [](cOpContext& c) { evalSplit(c, true); }};

        // PACK: N inputs of one shape stacked along a new axis; UNPACK: the reverse.
        eStatus preparePack(cOpContext& c)
        {
            if (requireCounts(c, 1, 1 << 16, 1) != eStatus::Ok)
                return eStatus::Error;
            const cTensor* first = c.input(0);
            const int32_t rank = int32_t(first->fDims.size());
            // The result has one dimension more than the inputs, so a negative axis counts from
            // rank + 1: -1 with inputs of rank 2 gives 2, which puts the new axis last. evalPack
            // repeats this formula and must stay in step with it.
            const int32_t axis = c.fOp.fOptions.fAxis < 0 ? c.fOp.fOptions.fAxis + rank + 1 : c.fOp.fOptions.fAxis;
            if (axis < 0 || axis > rank)
                return c.fail("PACK axis outside the rank");
            for (size_t i = 0; i < c.inputCount(); ++i)
                if (!c.input(i) || c.input(i)->fType != c.output(0)->fType || c.input(i)->fDims != first->fDims)
                    return c.fail("PACK inputs must share type and shape");
            std::vector<int32_t> dims = first->fDims;
            // Four inputs of [2, 3] packed along axis 1 give [2, 4, 3].
            dims.insert(dims.begin() + axis, int32_t(c.inputCount()));
            if (elementCount(dims) < 0)
                return c.fail("PACK result too large");
            c.output(0)->fDims = dims;
            return eStatus::Ok;
        }

        void evalPack(cOpContext& c)
        {
            cTensor& out = *c.output(0);
            const int32_t rank = int32_t(c.input(0)->fDims.size());
            const int32_t axis = c.fOp.fOptions.fAxis < 0 ? c.fOp.fOptions.fAxis + rank + 1 : c.fOp.fOptions.fAxis;
            // The run of elements that stays together in each input: everything from the new axis
            // on. Inputs of [2, 3] packed along axis 1 have runs of 3 and an outer count of 2.
            int64_t inner = 1;
            for (size_t d = size_t(axis); d < c.input(0)->fDims.size(); ++d)
                inner *= c.input(0)->fDims[d];
            // An empty input may make inner 0, and the maximum avoids dividing by it. The element
            // count is then 0 too, so the loop below does not run.
            const int64_t outer = c.input(0)->elements() / std::max<int64_t>(inner, 1);
            const size_t size = elementSize(out.fType);
            uint8_t* to = static_cast<uint8_t*>(out.rawData());
            // The output is written front to back: for each outer position, one run from every
            // input in turn. This order is what places the inputs next to each other along the new
            // axis.
            for (int64_t o = 0; o < outer; ++o)
                for (size_t i = 0; i < c.inputCount(); ++i)
                {
                    std::memcpy(to, static_cast<const uint8_t*>(c.input(i)->rawData()) + size_t(o * inner) * size,
                                size_t(inner) * size);
                    to += size_t(inner) * size;
                }
        }

        const cKernel kPack{"PACK", preparePack, evalPack};

        int32_t unpackAxis(const cOpContext& c)
        {
            const int32_t rank = int32_t(c.input(0)->fDims.size());
            // Unlike in PACK the axis already exists in the input, so a negative one counts from
            // the rank without the extra 1.
            return c.fOp.fOptions.fAxis < 0 ? c.fOp.fOptions.fAxis + rank : c.fOp.fOptions.fAxis;
        }

        eStatus prepareUnpack(cOpContext& c)
        {
            if (requireCounts(c, 1, 1, c.fOp.fOutputs.size()) != eStatus::Ok || c.fOp.fOutputs.empty() ||
                sameType(c) != eStatus::Ok)
                return c.fail("UNPACK needs one input and its outputs of its type");
            const cTensor* in = c.input(0);
            const int32_t axis = unpackAxis(c);
            // Every slice along the axis needs its own output, so the number of outputs must equal
            // the length of that dimension.
            if (axis < 0 || axis >= int32_t(in->fDims.size()) || in->fDims[size_t(axis)] != int32_t(c.fOp.fOutputs.size()))
                return c.fail("UNPACK of " + dimsText(in->fDims) + " into " + std::to_string(c.fOp.fOutputs.size()) +
                              " outputs along axis " + std::to_string(c.fOp.fOptions.fAxis));
            std::vector<int32_t> dims = in->fDims;
            dims.erase(dims.begin() + axis);
            for (size_t k = 0; k < c.fOp.fOutputs.size(); ++k)
                c.output(k)->fDims = dims;
            return eStatus::Ok;
        }

        void evalUnpack(cOpContext& c)
        {
            const cTensor& in = *c.input(0);
            const int32_t axis = unpackAxis(c);
            const std::vector<int64_t> strides = rowStrides(in.fDims);
            for (size_t k = 0; k < c.fOp.fOutputs.size(); ++k)
                moveElements(in, *c.output(k), [&](const std::vector<int32_t>& iIndex) {
                    // Output k holds the slice at position k of the axis, which the output index
                    // itself no longer contains.
                    int64_t source = int64_t(k) * strides[size_t(axis)];
                    // d walks the input dimensions and at the output ones, which lack the axis.
                    // For an input of [2, 3, 4] along axis 1, output 2 at index [1, 3] reads 2 * 4
                    // + 1 * 12 + 3 = 23.
                    for (size_t d = 0, at = 0; d < in.fDims.size(); ++d)
                        if (int32_t(d) != axis)
                            source += iIndex[at++] * strides[d];
                    return source;
                });
        }

        const cKernel kUnpack{"UNPACK", prepareUnpack, evalUnpack};

        // SPACE_TO_BATCH_ND (block shape, paddings) and BATCH_TO_SPACE_ND (block shape, crops) on
        // [batch, spatial..., rest]; the block offset is the outer part of the new batch index.
        bool blockSpec(cOpContext& c, std::vector<int32_t>& oBlock, std::vector<int32_t>& oEdges)
        {
            const size_t rank = c.input(0)->fDims.size();
            const cTensor* block = c.input(1);
            // The number of block sizes decides how many dimensions are spatial. One more is
            // needed for the batch in front, so the rank must be at least that count plus 1.
            if (!block || block->elements() < 1 || size_t(block->elements()) + 1 > rank)
                return false;
            const size_t spatial = size_t(block->elements());
            if (!constantList(c, 1, spatial, oBlock) || !constantList(c, 2, spatial * 2, oEdges))
                return false;
            // Block sizes of at least 1 keep the divisions in the prepare and eval steps away from
            // zero.
            for (size_t i = 0; i < spatial; ++i)
                if (oBlock[i] < 1 || oEdges[2 * i] < 0 || oEdges[2 * i + 1] < 0)
                    return false;
            return true;
        }

        eStatus prepareSpaceBatch(cOpContext& c, bool iToBatch)
        {
            const char* name = iToBatch ? "SPACE_TO_BATCH_ND" : "BATCH_TO_SPACE_ND";
            if (requireCounts(c, 3, 3, 1) != eStatus::Ok || sameType(c) != eStatus::Ok)
                return eStatus::Error;
            std::vector<int32_t> block, edges;
            if (!blockSpec(c, block, edges))
                return c.fail(std::string(name) + " needs constant int32 block sizes and edges that fit the rank");
            std::vector<int32_t> dims = c.input(0)->fDims;
            int64_t blocks = 1;
            for (size_t i = 0; i < block.size(); ++i)
            {
                blocks *= block[i];
                // Tested after each factor, so the product is stopped before further factors could
                // overflow it.
                if (blocks > kMaxTensorElements)
                    return c.fail(std::string(name) + " block too large");
                // Spatial dimension i of the block is dimension i + 1 of the tensor, because the
                // batch comes first.
                const int64_t size = dims[i + 1];
                const int64_t edge = int64_t(edges[2 * i]) + edges[2 * i + 1];
                if (iToBatch)
                {
                    // The padded size must split into whole blocks: 6 with paddings (1, 1) and
                    // block 4 gives 8 / 4 = 2.
                    if ((size + edge) % block[i] != 0)
                        return c.fail(std::string(name) + " padded size is no multiple of the block");
                    dims[i + 1] = int32_t((size + edge) / block[i]);
                }
                else
                {
                    // The reverse grows the dimension and then crops it: size 2 with block 4 and
                    // crops (1, 1) gives 8 - 2 = 6. Crops that take exactly everything leave 0,
                    // which is accepted.
                    if (size * block[i] < edge || size * block[i] - edge > std::numeric_limits<int32_t>::max())
                        return c.fail(std::string(name) + " crops more than the block gives");
                    dims[i + 1] = int32_t(size * block[i] - edge);
                }
            }
            if (iToBatch)
            {
                if (int64_t(dims[0]) * blocks > std::numeric_limits<int32_t>::max())
                    return c.fail(std::string(name) + " result too large");
                dims[0] = int32_t(dims[0] * blocks);
            }
            else
            {
                // Each output batch is built from one input batch per block position, so the input
                // must hold a whole number of such groups.
                if (dims[0] % blocks != 0)
                    return c.fail(std::string(name) + " batch is no multiple of the block");
                dims[0] = int32_t(dims[0] / blocks);
            }
            if (elementCount(dims) < 0)
                return c.fail(std::string(name) + " result too large");
            c.output(0)->fDims = dims;
            return eStatus::Ok;
        }

        void evalSpaceBatch(cOpContext& c, bool iToBatch)
        {
            const cTensor& in = *c.input(0);
            const cTensor& out = *c.output(0);
            std::vector<int32_t> block, edges;
            blockSpec(c, block, edges);
            const std::vector<int64_t> strides = rowStrides(in.fDims);
            const size_t spatial = block.size();
            // The batch of the smaller-batch side.
            const int64_t baseBatch = iToBatch ? in.fDims[0] : out.fDims[0];
            moveElements(in, *c.output(0), [&](const std::vector<int32_t>& iIndex) {
                int64_t source = 0;
                if (iToBatch)
                {
                    // iIndex[0] = offset * baseBatch + batch; offset spans the block, last dimension fastest.
                    int64_t offset = iIndex[0] / baseBatch;
                    source = (iIndex[0] % baseBatch) * strides[0];
                    // Runs from the last spatial dimension to the first, peeling off the
                    // fastest-moving part of the offset each time. With block [2, 3], offset 4
                    // gives 1 within the last dimension and then 1 within the first.
                    for (size_t i = spatial; i-- > 0;)
                    {
                        const int64_t within = offset % block[i];
                        offset /= block[i];
                        // The position in the padded input less the padding before it, so it falls
                        // outside the input exactly where the padding is. The -1 returned then
                        // says there is no element to copy.
                        const int64_t at = int64_t(iIndex[i + 1]) * block[i] + within - edges[2 * i];
                        if (at < 0 || at >= in.fDims[i + 1])
                            return int64_t(-1);
                        source += at * strides[i + 1];
                    }
                }
                else
                {
                    int64_t offset = 0;
                    for (size_t i = 0; i < spatial; ++i)
                    {
                        const int64_t at = int64_t(iIndex[i + 1]) + edges[2 * i];
                        // Rebuilds the block offset in the order the other direction takes it
                        // apart. With block [2, 3] and positions 3 and 4 before cropping, it
                        // becomes 1 and then 1 * 3 + 1 = 4, read at spatial position [1, 1].
                        offset = offset * block[i] + at % block[i];
                        source += (at / block[i]) * strides[i + 1];
                    }
                    source += (offset * baseBatch + iIndex[0]) * strides[0];
                }
                // The dimensions after the spatial ones are the same on both sides, so their
                // indices carry over unchanged.
                for (size_t d = spatial + 1; d < iIndex.size(); ++d)
                    source += iIndex[d] * strides[d];
                return source;
            });
        }

        const cKernel kSpaceToBatch{"SPACE_TO_BATCH_ND", [](cOpContext& c) { return prepareSpaceBatch(c, true); },
                                    [](cOpContext& c) { evalSpaceBatch(c, true); }};
        const cKernel kBatchToSpace{"BATCH_TO_SPACE_ND", [](cOpContext& c) { return prepareSpaceBatch(c, false); },
                                    [](cOpContext& c) { evalSpaceBatch(c, false); }};
    }

    // The map receives pointers to the constants above, which live as long as the program, so
    // nobody has to free them. An entry already present for one of these operators is replaced.
    void addLayoutKernels(std::map<int32_t, const cKernel*>& ioKernels)
    {
        ioKernels[eOp_Pad] = &kPad;
        ioKernels[eOp_Slice] = &kSlice;
        ioKernels[eOp_StridedSlice] = &kStridedSlice;
        ioKernels[eOp_Transpose] = &kTranspose;
        ioKernels[eOp_Split] = &kSplit;
        ioKernels[eOp_SplitV] = &kSplitV;
        ioKernels[eOp_Pack] = &kPack;
        ioKernels[eOp_Unpack] = &kUnpack;
        ioKernels[eOp_SpaceToBatchND] = &kSpaceToBatch;
        ioKernels[eOp_BatchToSpaceND] = &kBatchToSpace;
    }
}
