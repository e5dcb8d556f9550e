// Comparisons (bool results), the logical operators and the selections by a bool condition, on
// every element type, broadcasting; BUCKETIZE compares values with a list of boundaries.

#include "tavrin/inference/support/TypedKernelSupport.h"

#include <algorithm>

namespace Inference::ComparisonKernels
{
    using namespace TypedSupport;

    // Two operands of one type, broadcast; a bool result. Ordering comparisons take numbers only.
    template <bool kBoolOperands>
    eStatus prepareCompare(cOpContext& c)
    {
        if (requireCounts(c, 2, 2, 1) != eStatus::Ok)
            return eStatus::Error;
        const cTensor* a = c.input(0);
        const cTensor* b = c.input(1);
        cTensor* out = c.output(0);
        // EQUAL and NOT_EQUAL instantiate this with true and so accept bool; the four ordering
        // operators pass false and refuse it.
        if (!isOneOf(a->fType, numericTypes()) && !(kBoolOperands && a->fType == eTensorType::Bool))
            return c.fail(std::string("the operands have type ") + typeName(a->fType) + ", which this operator does not take");
        // Types are not promoted: int32 against int64 is refused. evalCompare depends on this, as
        // it reads both operands with the first one's type.
        if (a->fType != b->fType)
            return c.fail(std::string("the operands have types ") + typeName(a->fType) + " and " + typeName(b->fType));
        if (out->fType != eTensorType::Bool)
            return c.fail("the result must be bool");
        // This also sets the result's shape: [2, 1, 3] with [4, 1] gives [2, 4, 3].
        if (!broadcastDims({&a->fDims, &b->fDims}, out->fDims))
            return c.fail("shapes " + dimsText(a->fDims) + " and " + dimsText(b->fDims) + " do not broadcast");
        return eStatus::Ok;
    }

    template <typename F>
    void evalCompare(cOpContext& c, F iOp)
    {
        const cTensor& a = *c.input(0);
        const cTensor& b = *c.input(1);
        cTensor& out = *c.output(0);
        // The tag carries the element type, so iOp, a generic lambda, is compiled for each type
        // that withType offers and the type is chosen once, outside the element loop.
        withType(a.fType, [&](auto tag) {
            using T = typename decltype(tag)::type;
            const T* x = a.data<T>();
            const T* y = b.data<T>();
            bool* z = out.boolData();
            // n counts results, and at holds the matching position in each operand. With shapes
            // [2, 3] and [3], result 4 compares x[4] with y[1].
            forEachBroadcast<2>(out.fDims, {&a.fDims, &b.fDims},
                                [&](int64_t n, const std::array<int64_t, 2>& at) { z[n] = iOp(x[at[0]], y[at[1]]); });
        });
    }

    // Input 0 is x and input 1 is y, so LESS asks whether the first input is below the second.
    // With a floating-point NaN on either side the four ordering comparisons give false.
    const cKernel kLess{"LESS", prepareCompare<false>, [](cOpContext& c) { evalCompare(c, [](auto x, auto y) { return x < y; }); }, true};
    const cKernel kLessEqual{"LESS_EQUAL", prepareCompare<false>,
                             [](cOpContext& c) { evalCompare(c, [](auto x, auto y) { return x <= y; }); }, true};
    const cKernel kGreater{"GREATER", prepareCompare<false>,
                           [](cOpContext& c) { evalCompare(c, [](auto x, auto y) { return x > y; }); }, true};
    const cKernel kGreaterEqual{"GREATER_EQUAL", prepareCompare<false>,
                                [](cOpContext& c) { evalCompare(c, [](auto x, auto y) { return x >= y; }); }, true};
    // Equality is exact, with no tolerance. For floating-point values NaN differs even from
    // itself, so EQUAL gives false and NOT_EQUAL true, while 0.0 equals -0.0.
    const cKernel kEqual{"EQUAL", prepareCompare<true>, [](cOpContext& c) { evalCompare(c, [](auto x, auto y) { return x == y; }); }, true};
    const cKernel kNotEqual{"NOT_EQUAL", prepareCompare<true>,
                            [](cOpContext& c) { evalCompare(c, [](auto x, auto y) { return x != y; }); }, true};

    // Logical operators: bool operands and result.
    eStatus prepareLogical(cOpContext& c)
    {
        // LOGICAL_NOT shares this function with the two-operand operators; the code alone decides
        // how many inputs are demanded.
        const size_t operands = c.fOp.fCode == eOp_LogicalNot ? 1 : 2;
        if (requireCounts(c, operands, operands, 1) != eStatus::Ok)
            return eStatus::Error;
        for (size_t i = 0; i < operands; ++i)
            if (requireType(c, c.input(i), {eTensorType::Bool}, "an operand") != eStatus::Ok)
                return eStatus::Error;
        if (requireType(c, c.output(0), {eTensorType::Bool}, "the result") != eStatus::Ok)
            return eStatus::Error;
        // For LOGICAL_NOT this is input 0 again, and broadcasting a shape with itself gives that
        // shape, so the unary case needs no branch.
        const std::vector<int32_t>& b = c.input(operands - 1)->fDims;
        if (!broadcastDims({&c.input(0)->fDims, &b}, c.output(0)->fDims))
            return c.fail("shapes " + dimsText(c.input(0)->fDims) + " and " + dimsText(b) + " do not broadcast");
        return eStatus::Ok;
    }

    template <typename F>
    void evalLogical(cOpContext& c, F iOp)
    {
        const cTensor& a = *c.input(0);
        // The last input is the second operand, or for LOGICAL_NOT the sole one. In that case y
        // aliases x and the operator's lambda ignores it.
        const cTensor& b = *c.input(c.inputCount() - 1);
        cTensor& out = *c.output(0);
        const bool* x = a.boolData();
        const bool* y = b.boolData();
        bool* z = out.boolData();
        forEachBroadcast<2>(out.fDims, {&a.fDims, &b.fDims},
                            [&](int64_t n, const std::array<int64_t, 2>& at) { z[n] = iOp(x[at[0]], y[at[1]]); });
    }

    const cKernel kLogicalAnd{"LOGICAL_AND", prepareLogical,
                              [](cOpContext& c) { evalLogical(c, [](bool x, bool y) { return x && y; }); }, true};
    const cKernel kLogicalOr{"LOGICAL_OR", prepareLogical,
                             [](cOpContext& c) { evalLogical(c, [](bool x, bool y) { return x || y; }); }, true};
    const cKernel kLogicalNot{"LOGICAL_NOT", prepareLogical, [](cOpContext& c) { evalLogical(c, [](bool x, bool) { return !x; }); },
                              true};

    // SELECT_V2 broadcasts the condition and both choices; SELECT (the first version) also takes a
    // condition of one value per index of the choices' first dimension.
    bool rowCondition(const cOpContext& c)
    {
        // True for a SELECT with condition [2] and choices [2, 3]. Choices of one dimension are
        // left out, since a condition of their length already matches them value by value.
        // prepareSelect and evalSelect both ask here, so they agree on the layout.
        const std::vector<int32_t>& condition = c.input(0)->fDims;
        const std::vector<int32_t>& x = c.input(1)->fDims;
        return c.fOp.fCode == eOp_Select && condition.size() == 1 && x.size() > 1 && condition[0] == x[0];
    }

    eStatus prepareSelect(cOpContext& c)
    {
        if (requireCounts(c, 3, 3, 1) != eStatus::Ok ||
            requireType(c, c.input(0), {eTensorType::Bool}, "the condition") != eStatus::Ok)
            return eStatus::Error;
        const cTensor* x = c.input(1);
        const cTensor* y = c.input(2);
        cTensor* out = c.output(0);
        // withType runs with an empty body purely for its result, which tells whether the element
        // type is one that evalSelect can handle.
        if (x->fType != y->fType || out->fType != x->fType || !withType(x->fType, [](auto) {}))
            return c.fail("both choices and the result must have one type of values");
        // SELECT does not broadcast: outside the row case the three shapes must be identical.
        // SELECT_V2 passes this test by its code.
        if (c.fOp.fCode == eOp_Select && !rowCondition(c) && (x->fDims != y->fDims || c.input(0)->fDims != x->fDims))
            return c.fail("SELECT needs a condition and choices of one shape, or a condition per first index");
        // The row case must leave before the broadcast below, which aligns shapes from the last
        // dimension: condition [2] would not fit choices [2, 3], and condition [3] with choices
        // [3, 3] would pick columns instead of rows.
        if (rowCondition(c))
        {
            if (x->fDims != y->fDims)
                return c.fail("SELECT needs choices of one shape");
            out->fDims = x->fDims;
            return eStatus::Ok;
        }
        // A SELECT that gets here has three equal shapes, so the result simply takes that shape;
        // real broadcasting happens for SELECT_V2.
        if (!broadcastDims({&c.input(0)->fDims, &x->fDims, &y->fDims}, out->fDims))
            return c.fail("shapes " + dimsText(c.input(0)->fDims) + ", " + dimsText(x->fDims) + " and " +
                          dimsText(y->fDims) + " do not broadcast");
        return eStatus::Ok;
    }

    void evalSelect(cOpContext& c)
    {
        const cTensor& condition = *c.input(0);
        const cTensor& a = *c.input(1);
        const cTensor& b = *c.input(2);
        cTensor& out = *c.output(0);
        const bool* k = condition.boolData();
        withType(a.fType, [&](auto tag) {
            using T = typename decltype(tag)::type;
            const T* x = a.data<T>();
            const T* y = b.data<T>();
            T* z = out.data<T>();
            if (rowCondition(c))
            {
                // The number of values under one first index: shape [2, 3] gives 3, so value 4
                // uses k[4 / 3] = k[1]. The test avoids dividing by a zero first dimension. If a
                // later dimension is zero, row is 0 as well, but then there are no elements and n
                // / row is not reached.
                const int64_t row = out.fDims[0] == 0 ? 0 : out.elements() / out.fDims[0];
                for (int64_t n = 0; n < out.elements(); ++n)
                    z[n] = k[n / row] ? x[n] : y[n];
                return;
            }
            // Each operand has its own position: with condition [2, 1], x of [2, 3] and a scalar
            // y, result 4 takes x[4] if k[1] is set and y[0] otherwise.
            forEachBroadcast<3>(out.fDims, {&condition.fDims, &a.fDims, &b.fDims},
                                [&](int64_t n, const std::array<int64_t, 3>& at) { z[n] = k[at[0]] ? x[at[1]] : y[at[2]]; });
        });
    }

    // Both operators share their functions; the operator's code, read in rowCondition and
    // prepareSelect, is what separates them.
    const cKernel kSelect{"SELECT", prepareSelect, evalSelect, true};
    const cKernel kSelectV2{"SELECT_V2", prepareSelect, evalSelect, true};

    // BUCKETIZE: each value's bucket is the count of boundaries at or below it (boundaries in
    // ascending order, compared as float32).
    eStatus prepareBucketize(cOpContext& c)
    {
        if (requireCounts(c, 1, 1, 1) != eStatus::Ok ||
            requireType(c, c.input(0), {eTensorType::Float32, eTensorType::Int32, eTensorType::Int64}, "the input") !=
                eStatus::Ok ||
            requireType(c, c.output(0), {eTensorType::Int32}, "the output") != eStatus::Ok)
            return eStatus::Error;
        const std::vector<float>& bounds = c.fOp.fOptions.fBoundaries;
        // TensorFlow Lite's kernel needs at least one boundary.
        if (bounds.empty())
            return c.fail("bucketize needs its boundaries");
        // The binary search in evalBucketize relies on this order. Equal neighbours pass: with 0,
        // 10, 10 a value of 10 lands in bucket 3, and bucket 2 stays empty.
        if (!std::is_sorted(bounds.begin(), bounds.end()))
            return c.fail("bucket boundaries are not in ascending order");
        c.output(0)->fDims = c.input(0)->fDims;
        return eStatus::Ok;
    }

    void evalBucketize(cOpContext& c)
    {
        const cTensor& in = *c.input(0);
        const std::vector<float>& bounds = c.fOp.fOptions.fBoundaries;
        int32_t* y = c.output(0)->intData();
        withType(in.fType, [&](auto tag) {
            using T = typename decltype(tag)::type;
            const T* x = in.data<T>();
            // upper_bound finds the first boundary above the value, so its index is the bucket.
            // With 0, 10, 100 the value -5 gives 0, 10 gives 2 and 150 gives 3; results run from 0
            // to the number of boundaries. Integers are converted to float first, so beyond 2^24
            // they may round: 16777217 compares as 16777216.
            for (int64_t i = 0; i < in.elements(); ++i)
                y[i] = int32_t(std::upper_bound(bounds.begin(), bounds.end(), float(x[i])) - bounds.begin());
        });
    }

    const cKernel kBucketize{"BUCKETIZE", prepareBucketize, evalBucketize, true};
}

namespace Inference
{
    // Keyed by the operator's numeric code; an entry already under a code is replaced. The map
    // keeps the kernels' addresses, so they must remain objects at namespace scope.
    void addComparisonKernels(std::map<int32_t, const cKernel*>& ioKernels)
    {
        using namespace ComparisonKernels;
        // A new kernel in this file takes effect once its code and address are added to this list.
        for (auto [code, kernel] : std::initializer_list<std::pair<int32_t, const cKernel*>>{
                 {eOp_Less, &kLess}, {eOp_LessEqual, &kLessEqual}, {eOp_Greater, &kGreater},
                 {eOp_GreaterEqual, &kGreaterEqual}, {eOp_Equal, &kEqual}, {eOp_NotEqual, &kNotEqual},
                 {eOp_LogicalAnd, &kLogicalAnd}, {eOp_LogicalOr, &kLogicalOr}, {eOp_LogicalNot, &kLogicalNot},
                 {eOp_Select, &kSelect}, {eOp_SelectV2, &kSelectV2}, {eOp_Bucketize, &kBucketize}})
            ioKernels[code] = kernel;
    }
}
