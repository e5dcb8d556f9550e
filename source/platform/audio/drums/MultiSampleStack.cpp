// Choosing a stack's layer and round-robin slot for a note, the loading passed through to the
// suppliers, and the layers' amplitude envelopes. Runs on the audio thread: no locks, no allocation.

#include "MultiSampleStack.h"

#include "platform/audio/dsp/SampleDataSupplier.h"

#include <algorithm>
#include <cmath>

namespace
{
    // One shared empty row, so CurrentSlot and SlotAt can return a reference even when a layer has
    // no row to give.
    const std::vector<iAESampleDataSupplier*> kNoSlot;

    uint32_t rotateLeft1(uint32_t iValue) { return (iValue << 1) | (iValue >> 31); }

    // A null mask takes every group. Otherwise the mask is indexed by group, so it must be as long
    // as the slot rows.
    bool groupTaken(const int32_t* iGroupMask, size_t iGroup) { return iGroupMask == nullptr || iGroupMask[iGroup] != 0; }

    // A supplier that stands in several slots is visited once for each place. Steps above 1 sample
    // the stack instead of walking it whole; a step of 0 would never end.
    template <typename tVisit> void forEachSupplier(std::vector<cAEStackLayer>& iLayers, const int32_t* iGroupMask,
                                                    size_t iLayerStep, size_t iSlotStep, tVisit iVisit)
    {
        for (size_t layer = 0; layer < iLayers.size(); layer += iLayerStep)
        {
            const auto& slots = iLayers[layer].fSlotSamples;
            for (size_t slot = 0; slot < slots.size(); slot += iSlotStep)
                for (size_t group = 0; group < slots[slot].size(); ++group)
                    if (slots[slot][group] != nullptr && groupTaken(iGroupMask, group))
                        iVisit(*slots[slot][group]);
        }
    }

    float dbToGain(float iDb) { return float(std::pow(10.0, double(iDb) / 20.0)); }
}

// The atomic members delete the implicit copy, yet the vector of layers must be able to copy its
// elements. The default member initialisers run first, then the assignment fills the fields.
cAEStackLayer::cAEStackLayer(const cAEStackLayer& iOther) { *this = iOther; }

cAEStackLayer& cAEStackLayer::operator=(const cAEStackLayer& iOther)
{
    fTopVelocity = iOther.fTopVelocity;
    fVdr = iOther.fVdr;
    fSlotSamples = iOther.fSlotSamples;
    // Each atomic is loaded and stored on its own, so the copy as a whole is not atomic. Don't
    // copy a layer while another thread changes it.
    fCurrentSlot.store(iOther.fCurrentSlot.load());
    fCommittedSlot = iOther.fCommittedSlot;
    fEnvPointCount = iOther.fEnvPointCount;
    std::copy(std::begin(iOther.fEnvPoints), std::end(iOther.fEnvPoints), std::begin(fEnvPoints));
    fEnvSegment.store(iOther.fEnvSegment.load());
    fEnvPeakDb = iOther.fEnvPeakDb;
    return *this;
}

const std::vector<iAESampleDataSupplier*>& cAEStackLayer::CurrentSlot()
{
    // Loaded once, so the range check and the access below use the same index.
    const int32_t slot = fCurrentSlot.load();
    // A layer may have been started without slot rows.
    if (slot < 0 || size_t(slot) >= fSlotSamples.size())
        return kNoSlot;
    return fSlotSamples[size_t(slot)];
}

const std::vector<iAESampleDataSupplier*>& cAEStackLayer::SlotAt(uint8_t iIndex)
{
    if (fSlotSamples.empty())
        return kNoSlot;
    // Indexes past the last row wrap round: with 3 rows, index 7 gives row 1.
    return fSlotSamples[iIndex % fSlotSamples.size()];
}

// randomRoundRobinSlot steps away from the committed slot, not the current one. Until this call,
// further selections may therefore pick the same slot again.
void cAEStackLayer::CommitRoundRobin() { fCommittedSlot = fCurrentSlot.load(); }

float cAEStackLayer::EnvelopeLevelAt(float iSeconds)
{
    const int32_t count = fEnvPointCount;
    if (count <= 0 || iSeconds < 0.0f)
        return kEnvFloorDb;
    // The segment found by the last call is where the search starts, which keeps calls with rising
    // times short. The limit keeps the index inside the points in use.
    int32_t segment = std::min(fEnvSegment.load(), count - 1);
    // Time has gone back before the remembered point, so the search starts over.
    if (iSeconds < fEnvPoints[segment].fTime)
        segment = 0;
    // Points with equal times are passed up to the last of them: with times 0, 0.1, 0.1 and 0.3,
    // second 0.1 gives segment 2.
    while (segment + 1 < count && !(fEnvPoints[segment + 1].fTime > iSeconds))
        ++segment;
    fEnvSegment.exchange(segment);

    float startTime, endTime, startLevel, endLevel, curve;
    if (segment == 0 && iSeconds < fEnvPoints[0].fTime)
    {
        // Before the first point the level moves from 0 at time 0 to that point, using the point's
        // own curve.
        startTime = 0.0f, startLevel = 0.0f;
        endTime = fEnvPoints[0].fTime, endLevel = fEnvPoints[0].fLevel;
        curve = fEnvPoints[0].fCurve;
    }
    else if (segment == count - 1)
    {
        // After the last point the level heads for 0 at twice that point's time. A last point at
        // 0.2 s with level 600 gives 300 at 0.3 s. Curve 500 makes r below equal to 1 and the
        // shape a straight line.
        startTime = fEnvPoints[segment].fTime, startLevel = fEnvPoints[segment].fLevel;
        endTime = 2.0f * startTime, endLevel = 0.0f;
        curve = 500.0f;
    }
    else
    {
        startTime = fEnvPoints[segment].fTime, startLevel = fEnvPoints[segment].fLevel;
        endTime = fEnvPoints[segment + 1].fTime, endLevel = fEnvPoints[segment + 1].fLevel;
        curve = fEnvPoints[segment + 1].fCurve;
    }
    // A segment of no length (equal times in the file) is already at its end.
    const float h = endTime > startTime ? (iSeconds - startTime) / (endTime - startTime) : 1.0f;
    // Both formulas run from 0 at h = 0 to 1 at h = 1 and have covered 1 - e of the level change
    // at h = 0.5.
    const float e = curve / 1000.0f;
    float shape;
    if (e < 0.5f)
    {
        // For e = 0.375, r is 0.25 and the shape at h = 0.5 is 1 - 0.5 + 0.125 = 0.625, a fast
        // start.
        const float r = 2.0f * (1.0f - std::sqrt(1.0f - 2.0f * e) - e);
        shape = 1.0f - std::pow(r, h) + r * h;
    }
    else if (e < 1.0f)
    {
        // For e = 0.625, r is again 0.25 and the shape at h = 0.5 is (2 + 0.5 - 1) x 0.25 = 0.375,
        // a slow start. At e = 1, r would be 0 and the power infinite, so from there on the end
        // level applies at once.
        const float r = 2.0f * (e - std::sqrt(2.0f * e - 1.0f));
        shape = (std::pow(r, -h) + h - 1.0f) * r;
    }
    else
        shape = 1.0f;
    return (startLevel + (endLevel - startLevel) * shape) * 0.1f + kEnvFloorDb;
}

int32_t scAEStack::randomRoundRobinSlot(const cAEStackLayer& iLayer)
{
    uint32_t s = fRoundRobinState * 1453128179u - 115097135u;
    s = rotateLeft1(s) * 842499503u - 905105367u;
    s = rotateLeft1(s);
    // One state serves the whole stack, so a draw for one layer also moves the sequence of the
    // others.
    fRoundRobinState = s;
    const int32_t count = int32_t(iLayer.fSlotSamples.size());
    // The offset is 1 to count - 1, which can't lead back to the committed slot. With 4 slots and
    // slot 2 committed, the sums 3, 4 and 5 become slots 3, 0 and 1. A single slot would divide by
    // zero, hence the callers' check for 2.
    int32_t slot = iLayer.fCommittedSlot + int32_t((s >> 7) % uint32_t(count - 1)) + 1;
    if (slot >= count)
        slot -= count;
    return slot;
}

bool scAEStack::SelectLayer(float iVelocity, iSampleDataLayer** oLayer, float* oTopLevel, float* oLevelInLayer)
{
    if (fLayers.empty())
        return false;
    // x is how many dB the note lies below full level. With a range of 60, velocity 0.75 gives 15.
    const float x = (1.0f - iVelocity) * fDynamicRange;
    float above = 0.0f;
    size_t chosen = fLayers.size() - 1;
    // Walks down from the top layer, adding up the VDRs passed. With 10 for the top layer and 20
    // for the next, x = 15 takes the second, with above = 10. Layer 0 takes whatever is left.
    for (; chosen > 0; --chosen)
    {
        if (x < above + fLayers[chosen].fVdr)
            break;
        above += fLayers[chosen].fVdr;
    }
    cAEStackLayer& layer = fLayers[chosen];
    if (layer.fSlotSamples.size() >= 2)
        layer.fCurrentSlot.exchange(randomRoundRobinSlot(layer));
    if (oLayer != nullptr)
        *oLayer = &layer;
    if (oTopLevel != nullptr)
        *oTopLevel = -above;
    // The two levels add up to -x: in the example -10 for the layer's top and -5 inside it.
    if (oLevelInLayer != nullptr)
        *oLevelInLayer = above - x;
    return true;
}

// Needs at least one layer. With top velocities 41, 84 and 127, velocity 63 falls in layer 1,
// which starts at 42, and its fraction is 21 / 42 = 0.5.
size_t scAEStack::layerOfVelocity(int32_t iVelocity, float& oFraction) const
{
    size_t chosen = 0;
    while (chosen + 1 < fLayers.size() && fLayers[chosen].fTopVelocity < iVelocity)
        ++chosen;
    const int32_t top = fLayers[chosen].fTopVelocity;
    const int32_t lower = chosen == 0 ? 0 : fLayers[chosen - 1].fTopVelocity + 1;
    // A layer of one velocity has no range to divide.
    oFraction = top == lower ? 1.0f : float(iVelocity - lower) / float(top - lower);
    return chosen;
}

bool scAEStack::SelectLayerByVelocity(int32_t iVelocity, bool iTopLayerOnly, float* oGain, iSampleDataLayer** oLayer)
{
    if (fLayers.empty())
        return false;
    const int32_t velocity = std::clamp(iVelocity, 0, 127);
    float level;
    size_t chosen;
    int32_t slot = 0;
    if (iTopLayerOnly)
    {
        chosen = fLayers.size() - 1;
        // One layer covers the whole range here: 0 dB at velocity 127, -fDynamicRange at 0. The
        // slot stays 0, without round robin.
        level = (1.0f - float(velocity) / 127.0f) * -fDynamicRange;
    }
    else
    {
        float fraction = 0.0f;
        chosen = layerOfVelocity(velocity, fraction);
        // The gain is relative to the layer's own top: with a VDR of 20 and fraction 0.5 it is -10
        // dB, about 0.316.
        level = (1.0f - fraction) * -fLayers[chosen].fVdr;
        if (fLayers[chosen].fSlotSamples.size() >= 2)
            slot = randomRoundRobinSlot(fLayers[chosen]);
    }
    cAEStackLayer& layer = fLayers[chosen];
    layer.fCurrentSlot.exchange(slot);
    if (oGain != nullptr)
        *oGain = dbToGain(level);
    if (oLayer != nullptr)
        *oLayer = &layer;
    // The outputs are filled in even when the layer has no slot rows and the result is false.
    return !layer.fSlotSamples.empty();
}

bool scAEStack::SelectLayerByTwoVelocities(int32_t iLayerVelocity, int32_t iLevelVelocity, bool iRandomRoundRobin,
                                           float iAmount, float* oGain, iSampleDataLayer** oLayer)
{
    if (fLayers.empty())
        return false;
    // The layer's level: the VDRs below it less the whole range, plus its own.
    auto levelOf = [this](size_t iLayer) {
        // With VDRs of 30, 20 and 10 and a range of 60, layer 1 gets 30 - 60 + 20 = -10 dB.
        float below = 0.0f;
        for (size_t layer = 0; layer < iLayer; ++layer)
            below += fLayers[layer].fVdr;
        return below - fDynamicRange + fLayers[iLayer].fVdr;
    };
    float fractionU = 0.0f, fractionW = 0.0f;
    const size_t layerU = layerOfVelocity(std::clamp(iLayerVelocity, 0, 127), fractionU);
    const size_t layerW = layerOfVelocity(std::clamp(iLevelVelocity, 0, 127), fractionW);
    const float levelU = levelOf(layerU);
    const float levelW = levelOf(layerW);

    cAEStackLayer& layer = fLayers[layerU];
    const int32_t count = int32_t(layer.fSlotSamples.size());
    int32_t slot = 0;
    // Without the random choice, the place inside the layer picks the slot: 4 slots and fraction
    // 0.5 give slot 2. Fraction 1 would give 4, so the minimum holds it at 3.
    if (count >= 2)
        slot = iRandomRoundRobin ? randomRoundRobinSlot(layer)
                                 : std::min(count - 1, int32_t(float(count) * fractionU));
    layer.fCurrentSlot.exchange(slot);
    // iAmount fades out the part that follows iLevelVelocity; at 1 just -levelU is left. With
    // equal velocities and iAmount 0 the level matches SelectLayerByVelocity without
    // iTopLayerOnly.
    const float level = (levelW - (1.0f - fractionW) * layer.fVdr) * (1.0f - iAmount) - levelU;
    if (oGain != nullptr)
        *oGain = dbToGain(level);
    if (oLayer != nullptr)
        *oLayer = &layer;
    return count > 0;
}

void scAEStack::AddUse(int32_t iDelta, const int32_t* iGroupMask)
{
    // Uses are added once per place a supplier holds, so taking them back needs the same mask and
    // the opposite delta.
    forEachSupplier(fLayers, iGroupMask, 1, 1, [iDelta](iAESampleDataSupplier& iSupplier) { iSupplier.AddUse(iDelta); });
}

void scAEStack::GetLoadState(int32_t* oStartsReady, int32_t* oWhollyReady, int32_t* oTotal, const int32_t* iGroupMask,
                             bool iSparse)
{
    int32_t starts = 0, whole = 0, total = 0;
    // A sparse count looks at every fourth layer and every second slot: 8 layers of 4 slots come
    // down to 4 slots. The total covers the same selection, so the counts stay comparable.
    forEachSupplier(fLayers, iGroupMask, iSparse ? 4 : 1, iSparse ? 2 : 1, [&](iAESampleDataSupplier& iSupplier) {
        // The use is held for both queries and given back below, leaving the net count unchanged.
        iSupplier.AddUse(1);
        starts += iSupplier.IsDataReady(0, 32768) ? 1 : 0;
        whole += iSupplier.IsDataReady(0, iSupplier.GetNumFrames()) ? 1 : 0;
        ++total;
        iSupplier.AddUse(-1);
    });
    if (oStartsReady != nullptr)
        *oStartsReady = starts;
    if (oWhollyReady != nullptr)
        *oWhollyReady = whole;
    if (oTotal != nullptr)
        *oTotal = total;
}

void scAEStack::RequestData(int32_t iPriority, int32_t iFirstFrame, int32_t iCount, const int32_t* iGroupMask)
{
    forEachSupplier(fLayers, iGroupMask, 1, 1, [&](iAESampleDataSupplier& iSupplier) {
        iSupplier.RequestData(iPriority, iFirstFrame, iCount);
    });
}

// The lowest layer alone decides, though each layer has its own point count.
bool scAEStack::HasAmpEnvelope() const { return !fLayers.empty() && fLayers.front().fEnvPointCount > 0; }

float scAEStack::LowestLayerEnvelopeLevel()
{
    // Not const, because the lookup also moves the layer's remembered segment.
    return fLayers.empty() ? kEnvFloorDb : fLayers.front().EnvelopeLevelAt(0.14f);
}

float scAEStack::HighestLayerEnvelopeLevel()
{
    return fLayers.empty() ? kEnvFloorDb : fLayers.back().EnvelopeLevelAt(0.14f);
}
