/*
 * Maps incoming drum MIDI to master notes and controllers on channel 16, shaping velocity and
 * pedal values on the way, and can map them back. In filterEvent a key finds its stroke type,
 * whose kit piece curve and modifier shape the velocity, while pedal movement goes to pedalStep;
 * postProcess then picks hi-hat notes from the last pedal value. Events belong between beginBlock
 * and endBlock, which keep the pedal history's clock. Stroke types must be added before their
 * choke and modifier parameters are set. mapEvent goes the other way through a reverse table that
 * is rebuilt on demand.
 */
#include "EdrumMappingFilter.h"

#include "platform/common/ModelUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{
    struct cSlotName
    {
        const char* fName;
        int32_t fSlot;
    };
    // Several names share a slot, such as KPS_None with KPS_Hihat on 2 and KPS_Xtra with KPS_Flex1
    // on 3, so a slot cannot be turned back into its name; kSlotIds holds one id for each slot
    // instead.
    const cSlotName kSlotNames[] = {
        {"KPS_Kick", 0},  {"KPS_Snare", 1}, {"KPS_Hihat", 2}, {"KPS_None", 2},   {"KPS_Xtra", 3},
        {"KPS_Flex1", 3}, {"KPS_Tom1", 4},  {"KPS_Tom2", 5},  {"KPS_Tom3", 6},   {"KPS_Tom4", 7},
        {"KPS_Cym1", 8},  {"KPS_Cym2", 9},  {"KPS_Cym3", 10}, {"KPS_Ride", 11},  {"KPS_Ride1", 11},
        {"KPS_Flex2", 12}, {"KPS_Flex3", 13}, {"KPS_Cym4", 14}, {"KPS_Cym5", 15}, {"KPS_Cym6", 16},
        {"KPS_Ride2", 17},
    };
    // Indexed by the slot numbers of kSlotNames, so the two tables must change together: slot 11
    // is KPS_Ride above and RID1 here.
    const char* const kSlotIds[kNumKitPieceSlots] = {"KICK", "SNAR", "HHAT", "FLX1", "TOM1", "TOM2",
                                                     "TOM3", "TOM4", "CYM1", "CYM2", "CYM3", "RID1",
                                                     "FLX2", "FLX3", "CYM4", "CYM5", "CYM6", "RID2"};

    // Names of the indices 200..245.
    const char* const kNamedParams[] = {
        "MAP_CCHihat_ReverseInput",       "MAP_CCHihat_PedalControllerNumber", "MAP_CCHihat_PedalControllerNumber2",
        "MAP_CCHihat_ChickSensitivity",   "MAP_CCHihat_SplashSensitivity",     "MAP_CCHihat_TransformX1",
        "MAP_CCHihat_TransformY1",        "MAP_CCHihat_TransformX2",           "MAP_CCHihat_TransformY2",
        "MAP_CCHihat_TransformX3",        "MAP_CCHihat_TransformY3",           "MAP_CCHihat_TransformX4",
        "MAP_CCHihat_TransformY4",        "MAP_CCHihat_TransformX5",           "MAP_CCHihat_TransformY5",
        "MAP_CCLearnActive",              "MAP_CCLearnKey",                    "MAP_PosSnare_ReverseInput",
        "MAP_PosSnare_ControllerNumber",  "MAP_PosSnare_TransitionRangeLo",    "MAP_PosSnare_TransitionRangeHi",
        "MAP_PosSnare_VelComp",           "MAP_PosRide1_ReverseInput",         "MAP_PosRide1_ControllerNumber",
        "MAP_PosRide1_TransitionRangeLo", "MAP_PosRide1_TransitionRangeHi",    "MAP_PosRide1_VelComp",
        "MAP_PosRide2_ReverseInput",      "MAP_PosRide2_ControllerNumber",     "MAP_PosRide2_TransitionRangeLo",
        "MAP_PosRide2_TransitionRangeHi", "MAP_PosRide2_VelComp",              "MAP_ChokeStyle_Cym1",
        "MAP_ChokeStyle_Cym2",            "MAP_ChokeStyle_Cym3",               "MAP_ChokeStyle_Cym4",
        "MAP_ChokeStyle_Cym5",            "MAP_ChokeStyle_Cym6",               "MAP_ChokeStyle_Ride1",
        "MAP_ChokeStyle_Ride2",           "MAP_Global_Vel_Lo",                 "MAP_Global_Vel_Hi",
        "MAP_Internal_NoProcessing",      "MAP_Internal_IgnoreAllMidi",        "MAP_Internal_SampleRate",
        "MAP_Internal_BPM",
    };
    static_assert(sizeof(kNamedParams) / sizeof(kNamedParams[0]) == 46, "indices 200 to 245");

    // Hi-hat openness by incoming note 8, 7 and 9 and the last hi-hat value / 16.
    const uint8_t kOpenness[3][8] = {{49, 49, 51, 51, 54, 55, 56, 57},
                                     {50, 50, 52, 52, 54, 55, 56, 57},
                                     {53, 53, 53, 53, 58, 58, 58, 58}};

    template <typename T>
    T clampTo(T iValue, T iLow, T iHigh)
    {
        return iValue < iLow ? iLow : (iValue > iHigh ? iHigh : iValue);
    }

    int32_t clampByte(int32_t iValue) { return clampTo(iValue, 0, 127); }

    // Cuts toward zero, so 63.5 becomes 63; callers that want rounding add 0.5 or use floor first.
    int32_t truncated(float iValue)
    {
        // Values far outside any MIDI range would overflow the conversion.
        return static_cast<int32_t>(clampTo(iValue, -1.0e9f, 1.0e9f));
    }

    constexpr uint8_t kChannel16 = 0x0F;
}

// The match is exact, case included. The -1 for an unknown name makes loadKitMap give up on the
// table.
int32_t kitPieceSlotOfName(const std::string& iName)
{
    for (const auto& entry : kSlotNames)
        if (iName == entry.fName)
            return entry.fSlot;
    return -1;
}

const char* kitPieceSlotId(int32_t iSlot)
{
    return iSlot >= 0 && iSlot < kNumKitPieceSlots ? kSlotIds[iSlot] : "";
}

// Interpolates linearly between neighbouring points, with a last segment from the final point to
// (iMax, iMax). iInverse swaps the axes, so the same points serve both directions. With points
// (40, 20) and (80, 100), input 60 gives 20 / 40 * 80 + 20 = 60, and the inverse of 60 is 60
// again.
int32_t cTransformCurve::evaluate(const cTransformCurve& iCurve, int32_t iX, int32_t iMax, bool iInverse)
{
    auto in = [iInverse](const cPoint& iPoint) { return static_cast<int32_t>(iInverse ? iPoint.fOut : iPoint.fIn); };
    auto out = [iInverse](const cPoint& iPoint) { return static_cast<int32_t>(iInverse ? iPoint.fIn : iPoint.fOut); };
    cPoint prev;
    int32_t inA = 0, outA = 0, inB = iMax, outB = iMax;
    bool found = false;
    for (const cPoint& point : iCurve.fPoints)
    {
        // The equality test catches an input that sits exactly on the previous point even when the
        // next point is not further right, as in a vertical step.
        if (iX >= in(prev) && (iX < in(point) || iX == in(prev)))
        {
            inA = in(prev);
            outA = out(prev);
            inB = in(point);
            outB = out(point);
            found = true;
            break;
        }
        prev = point;
    }
    if (!found)
    {
        inA = in(prev);
        outA = out(prev);
        inB = iMax;
        outB = iMax;
    }
    // A segment without width would divide by zero. At a vertical step the later point decides:
    // (40, 20) followed by (40, 90) gives 90 for input 40. At the right edge the point's own
    // output is kept, so a curve may end below iMax.
    int32_t result;
    if (inB == inA)
        result = inA == iMax ? outA : outB;
    else
        result = truncated(static_cast<float>(iX - inA) / static_cast<float>(inB - inA) *
                               static_cast<float>(outB - outA) +
                           0.5f + static_cast<float>(outA));
    // Points are stored as plain bytes and may lie above iMax, so the interpolated value can leave
    // the range.
    return clampTo(result, 0, iMax);
}

// Stretches the part of the controller range between iLow and iHigh, given as fractions, to
// 0..127. With 0.25 and 0.75, value 64 gives 0.5 / 0.5 + 64 = 65, 95 gives 127, and 31 gives -1,
// which is clamped to 0. The range 0 to 1 leaves values as they are, and iLow above iHigh turns
// the direction round.
int32_t scaleTransitionRange(int32_t iValue, float iLow, float iHigh)
{
    const float span = iHigh - iLow;
    // An empty range becomes a switch: with both limits at 0.5, value 63 gives 0 and 64 gives 127.
    if (span == 0.0f)
        return iLow > static_cast<float>(iValue) / 127.0f ? 0 : 127;
    const float scaled = std::floor((static_cast<float>(iValue) - (iLow + iHigh) * 63.5f) / span + 64.0f);
    return clampByte(truncated(scaled));
}

// ---- pedal history ----

cPedalHistory::cPedalHistory() : fRing(static_cast<size_t>(kRingSize), cChange{0, 0}) {}

// Restarts the history from the newest known value, so the next value is measured against the
// pedal's real place and not against an old base. The gap starts at a full window, which is what
// advance relies on.
void cPedalHistory::setWindow(int32_t iFrames)
{
    if (fCount > 0)
        fBaseValue = at(fCount - 1).fValue;
    fCount = 0;
    fHead = 0;
    fRiseSum = 0;
    fFallSum = 0;
    fUnappliedFrames = 0;
    fWindow = iFrames;
    fGapSinceNewest = iFrames;
}

// Ages the history. The gaps of the stored changes plus fGapSinceNewest add up to the window, so
// the oldest change's gap is the number of frames until it drops out. In a window of 6240, a first
// change is stored with gap 6240; 1000 frames later it has 5240 left and fGapSinceNewest is 1000.
void cPedalHistory::advance(int32_t iFrames)
{
    if (iFrames <= 0 || fCount == 0)
        return;
    int64_t gap = static_cast<int64_t>(fGapSinceNewest) + iFrames;
    // The newest change has itself left the window, so everything has; its value becomes the base
    // and both sums restart at zero.
    if (gap >= fWindow)
    {
        fGapSinceNewest = fWindow;
        fRiseSum = 0;
        fFallSum = 0;
        fBaseValue = at(fCount - 1).fValue;
        fCount = 0;
        fHead = 0;
        return;
    }
    fGapSinceNewest = static_cast<int32_t>(gap);
    int32_t rest = iFrames;
    // Each change that drops out takes its movement, measured from the base, out of the matching
    // sum and then becomes the new base. Movement is zero or negative in the second branch, so
    // adding it lowers the fall.
    while (fCount > 0 && at(0).fGap <= rest)
    {
        const cChange oldest = at(0);
        const int32_t movement = oldest.fValue - fBaseValue;
        if (movement > 0)
            fRiseSum -= movement;
        else
            fFallSum += movement;
        rest -= oldest.fGap;
        fBaseValue = oldest.fValue;
        fHead = (fHead + 1) % kRingSize;
        --fCount;
    }
    if (fCount == 0)
        fGapSinceNewest -= rest;
    else
        at(0).fGap -= rest;
}

// Pending time must age the history before a value is added or the fall is read. Otherwise expired
// movement would still count, and a new value would merge with an older change.
void cPedalHistory::applyUnapplied()
{
    if (fUnappliedFrames > 0)
        advance(fUnappliedFrames);
    fUnappliedFrames = 0;
}

void cPedalHistory::addValue(int32_t iValue)
{
    applyUnapplied();
    const int32_t last = fCount > 0 ? at(fCount - 1).fValue : fBaseValue;
    if (iValue == last)
        return;
    // Values that arrive with no time in between share one change; only a value after a gap opens
    // a new one, which takes over that gap so the total still equals the window.
    if (fGapSinceNewest != 0)
    {
        // A full history ignores the value before either sum is touched, so the next value is
        // still compared with the last one stored.
        if (fCount >= kMaxChanges)
            return;
        ++fCount;
        at(fCount - 1) = cChange{fGapSinceNewest, last};
        fGapSinceNewest = 0;
    }
    const int32_t movement = iValue - last;
    if (movement > 0)
        fRiseSum += movement;
    else
        fFallSum -= movement;
    at(fCount - 1).fValue = iValue;
}

int32_t cPedalHistory::fall()
{
    applyUnapplied();
    return fFallSum;
}

// ---- the filter: configuration ----

cQZMidiFilterEdrummingandCustomMapping::cQZMidiFilterEdrummingandCustomMapping(const Model::tStore& iStore,
                                                                               const std::string& iPrefix)
    : fStore(iStore), fPrefix(iPrefix)
{
    // One two-point velocity curve for each kit piece slot, then the five-point pedal curve at
    // kHihatCurve. setParam indexes the points without a check, so these sizes must match its
    // index ranges: four parameters for each slot and ten for the pedal.
    fCurves.resize(kHihatCurve + 1);
    for (int32_t c = 0; c < kHihatCurve; ++c)
        fCurves[static_cast<size_t>(c)].fPoints.resize(2);
    fCurves[kHihatCurve].fPoints.resize(5);
    fState = new cEdrumFilterState();

    auto makeFloat = [this](const std::string& iName, float iValue, bool iAudioToGui) {
        return Model::findOrCreateFloat(fStore, fPrefix + iName, iValue, iAudioToGui);
    };
    fCCLearnKeyId = makeFloat("MAP_CCLearnKey", 0.0f, false);
    fCCLearnActiveId = makeFloat("MAP_CCLearnActive", 0.0f, false);
    for (int32_t slot = 0; slot < kNumKitPieceSlots; ++slot)
    {
        char name[40];
        // Names count slots from 1 with two digits, so slot 0 reports to MAP_KPS01_PreVel.
        std::snprintf(name, sizeof(name), "MAP_KPS%.02d_PreVel", slot + 1);
        fPreVelIds[static_cast<size_t>(slot)] = makeFloat(name, -1.0f, true);
        std::snprintf(name, sizeof(name), "MAP_KPS%.02d_PostVel", slot + 1);
        fPostVelIds[static_cast<size_t>(slot)] = makeFloat(name, -1.0f, true);
    }
    fHihatInId = makeFloat("MAP_CCHihat_CurrValIn", 0.0f, true);
    fHihatOutId = makeFloat("MAP_CCHihat_CurrValOut", 0.0f, true);
    fSnareFbId = makeFloat("MAP_CCSnareFb", 0.0f, true);
    fRide1FbId = makeFloat("MAP_CCRide1Fb", 0.0f, true);
    fRide2FbId = makeFloat("MAP_CCRide2Fb", 0.0f, true);
}

cQZMidiFilterEdrummingandCustomMapping::~cQZMidiFilterEdrummingandCustomMapping() { delete fState; }

// Grows with each added stroke type, so a count read before the kit map is loaded is too small.
int32_t cQZMidiFilterEdrummingandCustomMapping::getNumParams()
{
    return kNumFixedParams + static_cast<int32_t>(fStrokeTypes.size());
}

// The index ranges must agree with setParam. Modifier names are handed out for 128 stroke types,
// whether or not that many are loaded; an index outside the ranges gives an empty name.
std::string cQZMidiFilterEdrummingandCustomMapping::getParamName(int32_t iIndex)
{
    char name[48];
    if (iIndex < 0)
        return std::string();
    if (iIndex < 128)
        std::snprintf(name, sizeof(name), "MAP_KeyMap_%03d", iIndex);
    else if (iIndex < 200)
    {
        // Four parameters belong to each slot, in the order X1, Y1, X2, Y2. Index 133 gives i = 5
        // and j = 1, hence MAP_KPS02_TransformY1.
        const int32_t i = iIndex - 128;
        const int32_t j = i % 4;
        std::snprintf(name, sizeof(name), "MAP_KPS%02d_Transform%c%d", i / 4 + 1, (j % 2) == 0 ? 'X' : 'Y', j / 2 + 1);
    }
    else if (iIndex < kNumFixedParams)
        return kNamedParams[iIndex - 200];
    else if (iIndex < kNumFixedParams + 128)
        std::snprintf(name, sizeof(name), "MAP_ST%03d_Vel_Modifier", iIndex - kNumFixedParams);
    else
        return std::string();
    return name;
}

// A stroke type that is not loaded yet is skipped and the value is lost, so choke parameters have
// to follow the kit map. filterEvent chokes only when the stored flag is exactly 1.
void cQZMidiFilterEdrummingandCustomMapping::setChokeFlag(int32_t iStrokeType, float iValue)
{
    if (iStrokeType < static_cast<int32_t>(fStrokeTypes.size()))
        fStrokeTypes[static_cast<size_t>(iStrokeType)].fChokeFlag = static_cast<uint8_t>(truncated(iValue));
}

void cQZMidiFilterEdrummingandCustomMapping::setParam(int32_t iIndex, float iValue)
{
    const int32_t asInt = truncated(iValue);
    const int32_t flag = iValue != 0.0f ? 1 : 0;
    if (iIndex < 0)
        return;
    if (iIndex < 128)
    {
        // The reverse table is derived from the key map and must be rebuilt before mapEvent next
        // uses it.
        fKeyMap[static_cast<size_t>(iIndex)] = static_cast<uint8_t>(asInt);
        fReverseValid = 0;
        return;
    }
    if (iIndex < 200)
    {
        const int32_t i = iIndex - 128;
        const int32_t j = i % 4;
        cTransformCurve::cPoint& point = fCurves[static_cast<size_t>(i / 4)].fPoints[static_cast<size_t>(j / 2)];
        // Velocity curves work on velocity minus one, 0..126, hence the factor 126: a parameter of
        // 0.5 is stored as 63. The pedal curve below covers all of 0..127 and uses 127.
        const uint8_t value = static_cast<uint8_t>(truncated(iValue * 126.0f));
        (j % 2 == 0 ? point.fIn : point.fOut) = value;
        return;
    }
    if (iIndex >= 205 && iIndex <= 214)
    {
        const int32_t i = iIndex - 205;
        cTransformCurve::cPoint& point = fCurves[kHihatCurve].fPoints[static_cast<size_t>(i / 2)];
        const uint8_t value = static_cast<uint8_t>(truncated(iValue * 127.0f));
        (i % 2 == 0 ? point.fIn : point.fOut) = value;
        return;
    }
    // Stroke types that the six cymbal choke parameters 232 to 237 act on; index 235 sets the flag
    // of stroke type 67. The two ride parameters after them set four stroke types each.
    static const int32_t kCymbalChokes[6] = {34, 36, 38, 67, 69, 71};
    switch (iIndex)
    {
    case 200: fCurves[kHihatCurve].fReverse = static_cast<uint8_t>(asInt); break;
    case 201: fPedalController1 = asInt; break;
    case 202: fPedalController2 = asInt; break;
    // Squaring both sensitivities gives finer steps at the low end: 0.5 becomes 0.25.
    case 203: fChickSensitivity = iValue * iValue; break;
    case 204: fSplashSensitivity = iValue * iValue; break;
    case 215: fCCLearn = flag; break;
    // The learned key is a result that filterEvent writes to the store, so nothing is taken from
    // it here.
    case 216: break;
    case 217: fSnareReverse = asInt; break;
    case 218: fSnareController = asInt; break;
    case 219: fSnareLow = iValue; break;
    case 220: fSnareHigh = iValue; break;
    case 221: fSnareCompensation = iValue; break;
    case 222: fRide1Reverse = asInt; break;
    case 223: fRide1Controller = asInt; break;
    case 224: fRide1Low = iValue; break;
    case 225: fRide1High = iValue; break;
    case 226: fRide1Compensation = iValue; break;
    case 227: fRide2Reverse = asInt; break;
    case 228: fRide2Controller = asInt; break;
    case 229: fRide2Low = iValue; break;
    case 230: fRide2High = iValue; break;
    case 231: fRide2Compensation = iValue; break;
    case 232: case 233: case 234: case 235: case 236: case 237:
        setChokeFlag(kCymbalChokes[iIndex - 232], iValue);
        break;
    case 238:
        for (int32_t strokeType : {21, 22, 23, 44})
            setChokeFlag(strokeType, iValue);
        break;
    case 239:
        for (int32_t strokeType : {62, 63, 64, 66})
            setChokeFlag(strokeType, iValue);
        break;
    case 240: fGlobalLow = iValue; break;
    case 241: fGlobalHigh = iValue; break;
    case 242: fNoProcessing = flag; break;
    case 243: fIgnoreAll = flag; break;
    case 244:
    {
        // A rate of zero counts as 44100. The pedal window is 130 ms, so 48000 gives 48 * 130 =
        // 6240 frames, limited to kMaxWindow. Setting it also empties the pedal history.
        const int32_t rate = asInt == 0 ? 44100 : asInt;
        const float window = static_cast<float>(rate) / 1000.0f * 130.0f;
        fState->fPedal.setWindow(std::min(truncated(window), cPedalHistory::kMaxWindow));
        break;
    }
    case 245: break;
    default:
        // Modifiers for stroke types that are not loaded, and unknown indices, have no effect.
        if (iIndex >= kNumFixedParams && iIndex - kNumFixedParams < static_cast<int32_t>(fStrokeTypes.size()))
            fStrokeTypes[static_cast<size_t>(iIndex - kNumFixedParams)].fVelocityModifier = iValue;
        break;
    }
}

// The position in the list is the number that key map entries refer to, so the order of calls
// matters. A key map entry that pointed past the end may now be valid, which is why the reverse
// table is dropped too.
void cQZMidiFilterEdrummingandCustomMapping::addStrokeType(uint8_t iMasterNote, uint8_t iKitPieceSlot,
                                                           uint8_t iChokeNote)
{
    cStrokeType strokeType;
    strokeType.fMasterNote = iMasterNote;
    strokeType.fKitPieceSlot = iKitPieceSlot;
    strokeType.fChokeNote = iChokeNote;
    fStrokeTypes.push_back(strokeType);
    fReverseValid = 0;
}

// Columns are looked up by their titles in row 0, and data starts at row 2, so in an empty filter
// row 2 becomes stroke type 0. Rows are appended to what is already there. An unknown slot name
// stops the load, with the rows before it left in place.
bool cQZMidiFilterEdrummingandCustomMapping::loadKitMap(const cCsvTable& iTable)
{
    const int32_t masterColumn = iTable.findColumn(0, "MasterMapNoteNr");
    const int32_t slotColumn = iTable.findColumn(0, "KitPieceSlot");
    const int32_t chokeColumn = iTable.findColumn(0, "ChokeNoteNr");
    for (int32_t row = 2; row < iTable.getNumRows(); ++row)
    {
        const int32_t slot = kitPieceSlotOfName(iTable.getCell(row, slotColumn));
        if (slot < 0)
            return false;
        addStrokeType(static_cast<uint8_t>(iTable.getCellAsInt(row, masterColumn)), static_cast<uint8_t>(slot),
                      static_cast<uint8_t>(iTable.getCellAsInt(row, chokeColumn)));
    }
    return true;
}

// Hands over the oldest entries up to iMaxCount and discards the rest, so a slow reader loses
// events rather than receiving them late. Each item is copied as eight raw bytes, laid out as in
// filterEvent.
int32_t cQZMidiFilterEdrummingandCustomMapping::popOutputEvents(uint64_t* oItems, int32_t iMaxCount)
{
    int32_t copied = 0;
    cEdrumQueueItem item;
    while (copied < iMaxCount && fState->fOutput.pop(1, &item) == 1)
        std::memcpy(&oItems[copied++], item.fBytes, sizeof(uint64_t));
    fState->fOutput.clear();
    return copied;
}

// ---- the filter: forward transform ----

void cQZMidiFilterEdrummingandCustomMapping::beginBlock(int32_t iFrames)
{
    // Event positions count from the start of the block, so the pedal clock starts at 0 here.
    fBlockFrames = iFrames;
    fState->fPedal.fLastEventOffset = 0;
}

// Adds the frames after the last pedal event, so each block ages the history by its full length.
// In a block of 512 with pedal events at 100 and 300, pedalStep adds 100 and 200 and this adds
// 212.
int32_t cQZMidiFilterEdrummingandCustomMapping::endBlock()
{
    cPedalHistory& pedal = fState->fPedal;
    const int32_t rest = fBlockFrames - pedal.fLastEventOffset;
    pedal.addFrames(rest);
    pedal.fLastEventOffset = -1;
    return rest;
}

// Entry 0 means the key is unmapped, and so does an entry past the loaded stroke types. The
// pointer goes into a vector and does not survive a later addStrokeType.
const cStrokeType* cQZMidiFilterEdrummingandCustomMapping::strokeTypeOfKey(int32_t iNote) const
{
    if (iNote < 0 || iNote >= 128)
        return nullptr;
    const uint8_t strokeType = fKeyMap[static_cast<size_t>(iNote)];
    if (strokeType == 0 || strokeType >= fStrokeTypes.size())
        return nullptr;
    return &fStrokeTypes[strokeType];
}

// Turns a pedal value into controller 4 and, when the recent movement is strong enough, into a
// note instead: 48 for a fast closing, 59 for a quick reopening. The two latches stop one movement
// from firing the same note repeatedly. oRequest asks the caller for the matching note-off.
void cQZMidiFilterEdrummingandCustomMapping::pedalStep(PlugWrap::cMidiEvent& ioEvent, bool& oKeep, bool& oRequest)
{
    cEdrumFilterState& state = *fState;
    const cTransformCurve& curve = fCurves[kHihatCurve];
    const int32_t value = std::min<int32_t>(ioEvent.fData2, 127);
    const int32_t input = curve.fReverse ? 127 - value : value;
    setFeedback(fHihatInId, static_cast<float>(input) / 127.0f);
    const int32_t p = cTransformCurve::evaluate(curve, input, 127, false);
    ioEvent.fData1 = 4;
    ioEvent.fData2 = static_cast<uint8_t>(p);
    setFeedback(fHihatOutId, static_cast<float>(p) / 127.0f);

    cPedalHistory& pedal = state.fPedal;
    // The history has to be aged up to this event before its value goes in; positions are
    // relative, so only the distance to the previous pedal event counts.
    pedal.addFrames(ioEvent.fPosition - pedal.fLastEventOffset);
    pedal.fLastEventOffset = ioEvent.fPosition;
    pedal.addValue(p);
    const int32_t fall = pedal.fall();

    if (state.fChickLatch == 0)
    {
        // Counts only when the pedal is nearly down, below 30. With sensitivity 1, a fall of 60
        // gives x = 60 and velocity 2 * 45 / 1.01, cut to 89; the 0.01 avoids a division by zero.
        const float x = static_cast<float>(p < 30 ? 1 : 0) * static_cast<float>(fall) * fChickSensitivity;
        if (x > 15.0f)
        {
            // Set here because the event is a note from now on, and postProcess updates this value
            // only from controller 4.
            state.fLastHihat = p;
            ioEvent.fStatus = 0x9F;
            ioEvent.fData1 = 48;
            ioEvent.fData2 =
                static_cast<uint8_t>(clampTo(truncated(2.0f * (x - 15.0f) / (fChickSensitivity + 0.01f)), 1, 127));
            state.fSplashLatch = 0;
            state.fChickLatch = 1;
            oRequest = true;
            oKeep = true;
            return;
        }
    }
    // A reopening counts only after a recent fall of more than 15 and while its latch is clear.
    // Otherwise the event is reported as not kept, but it is still controller 4, so postProcess
    // can record its value.
    if (state.fSplashLatch != 0 || fall <= 15)
    {
        oKeep = false;
        return;
    }
    // Needs the pedal above 40. With sensitivity 1, a rise of 50 gives x = 140 and velocity 110.
    const float x =
        static_cast<float>(p > 40 ? 1 : 0) * static_cast<float>(pedal.rise()) * (fSplashSensitivity * 2.8f);
    if (x > 30.0f)
    {
        state.fLastHihat = p;
        ioEvent.fStatus = 0x9F;
        ioEvent.fData1 = 59;
        ioEvent.fData2 = static_cast<uint8_t>(clampTo(truncated(x - 30.0f), 1, 127));
        state.fChickLatch = 0;
        state.fSplashLatch = 1;
        oRequest = true;
    }
    oKeep = true;
}

// Works on events already in channel 16 form. Controllers update the stored positions, and notes
// are then adjusted by them, so events must arrive in time order.
void cQZMidiFilterEdrummingandCustomMapping::postProcess(PlugWrap::cMidiEvent& ioEvent)
{
    cEdrumFilterState& state = *fState;
    if (ioEvent.fStatus == 0xBF)
    {
        // Positions stay MIDI values: an out-of-range byte would index past the openness table.
        const int32_t value = clampByte(ioEvent.fData2);
        switch (ioEvent.fData1)
        {
        case 4: state.fLastHihat = value; break;
        case 16:
            state.fSnarePosition = value;
            setFeedback(fSnareFbId, static_cast<float>(value) * 0.007874016f);
            break;
        case 17:
            state.fRide1Position = value;
            setFeedback(fRide1FbId, static_cast<float>(value) * 0.007874016f);
            break;
        case 18:
            state.fRide2Position = value;
            setFeedback(fRide2FbId, static_cast<float>(value) * 0.007874016f);
            break;
        default: break;
        }
    }
    if (ioEvent.fStatus == 0x9F)
    {
        // Scales velocity by the last position, with 64 and a compensation of 0.5 as the neutral
        // points. Position 127 with compensation 1 gives 63 / 127 + 1, about 1.496, so velocity 60
        // becomes 89. The lower limit of 1 keeps the event a note-on.
        auto compensate = [&ioEvent](int32_t iPosition, float iCompensation) {
            const float factor =
                (static_cast<float>(iPosition - 64) * 2.0f * (iCompensation - 0.5f)) / 127.0f + 1.0f;
            ioEvent.fData2 =
                static_cast<uint8_t>(clampTo(truncated(factor * static_cast<float>(ioEvent.fData2)), 1, 127));
        };
        if (ioEvent.fData1 == 5 || (ioEvent.fData1 == 6 && fSnareCompensation != 0.5f))
            compensate(state.fSnarePosition, fSnareCompensation);
        if (ioEvent.fData1 == 4 && fRide1Compensation != 0.5f)
            compensate(state.fRide1Position, fRide1Compensation);
        if (ioEvent.fData1 == 3 && fRide2Compensation != 0.5f)
            compensate(state.fRide2Position, fRide2Compensation);
    }
    if (ioEvent.fStatus == 0x9F || ioEvent.fStatus == 0x8F)
    {
        // Sixteen pedal values share a column: last value 40 gives 2, so note 8 becomes 51. The
        // table yields only 49 to 58, so a replaced note cannot match one of the later tests.
        const int32_t openness = clampByte(state.fLastHihat) / 16;
        if (ioEvent.fData1 == 8)
            ioEvent.fData1 = kOpenness[0][openness];
        if (ioEvent.fData1 == 7)
            ioEvent.fData1 = kOpenness[1][openness];
        if (ioEvent.fData1 == 9)
            ioEvent.fData1 = kOpenness[2][openness];
    }
    // The latches reopen well away from the firing points: a closing note fires below 30 and needs
    // more than 45 to rearm, a reopening note fires above 40 and needs less than 25. Small
    // movements around a threshold therefore do not retrigger.
    if (state.fLastHihat > 45)
        state.fChickLatch = 0;
    if (state.fLastHihat < 25)
        state.fSplashLatch = 0;
}

// Returns whether the caller should keep the event; oNoteOffRequest asks it to add a note-off.
// Queueing and post-processing happen even for an event that is not kept.
bool cQZMidiFilterEdrummingandCustomMapping::filterEvent(PlugWrap::cMidiEvent& ioEvent, bool& oNoteOffRequest,
                                                         bool iPostProcess)
{
    oNoteOffRequest = false;
    // The bypass leaves the channel as it is and queues nothing.
    if (fNoProcessing != 0)
        return true;
    bool keep = true;
    // Channel 16 marks events that are already mapped, such as the note-offs processEvents
    // inserts, so they skip the key map.
    if ((ioEvent.fStatus & 0x0F) != kChannel16)
    {
        ioEvent.fStatus = static_cast<uint8_t>((ioEvent.fStatus & 0xF0) | kChannel16);
        const uint8_t status = ioEvent.fStatus;
        if (status == 0x9F || status == 0x8F || status == 0xAF)
        {
            const cStrokeType* strokeType = strokeTypeOfKey(ioEvent.fData1);
            if (strokeType == nullptr || strokeType->fMasterNote >= 128)
                keep = false;
            else
            {
                ioEvent.fData1 = strokeType->fMasterNote;
                // Key pressure becomes a short choke note if the stroke type allows it. Its
                // velocity is raised to at least 1, because a note-on with velocity 0 means
                // note-off.
                if (status == 0xAF)
                {
                    // A choke note past the MIDI range plays nothing, like an out-of-range master note.
                    if (strokeType->fChokeFlag != 1 || strokeType->fChokeNote >= 128)
                        keep = false;
                    else
                    {
                        ioEvent.fStatus = 0x9F;
                        ioEvent.fData1 = strokeType->fChokeNote;
                        if (ioEvent.fData2 == 0)
                            ioEvent.fData2 = 1;
                        oNoteOffRequest = true;
                    }
                }
                else if (status == 0x9F && ioEvent.fData2 == 0)
                    ioEvent.fStatus = 0x8F;
                else if (status == 0x9F)
                {
                    const size_t slot = strokeType->fKitPieceSlot;
                    int32_t v = std::min<int32_t>(ioEvent.fData2, 127);
                    setFeedback(fPreVelIds[slot], static_cast<float>(v) / 127.0f);
                    // Squeezes velocity into the global range, working on 0..126. With limits 0
                    // and 0.5, velocity 127 gives 31.5 + 31.5 + 0.5, floored to 63, so 64;
                    // velocity 1 stays 1.
                    if (!(fGlobalLow == 0.0f && fGlobalHigh == 1.0f))
                        v = clampTo(truncated(std::floor(static_cast<float>((v - 1) - 63) * (fGlobalHigh - fGlobalLow) +
                                                         (fGlobalHigh + fGlobalLow) * 63.0f + 0.5f)),
                                    0, 126) +
                            1;
                    // Velocity 0 is taken by note-off, so the curve sees 0..126 and the 1 is added
                    // back afterwards. Reversing with 128 - v swaps 1 and 127.
                    const cTransformCurve& curve = fCurves[slot];
                    v = cTransformCurve::evaluate(curve, (curve.fReverse ? 128 - v : v) - 1, 126, false) + 1;
                    const float m = strokeType->fVelocityModifier;
                    // Above 0.5 the modifier pulls velocity toward 127, below it toward 1, and at
                    // 0.5 it changes nothing. For velocity 65, 0.75 gives 126 - 31 = 95, so 96,
                    // and 0.25 gives 32, so 33.
                    if (m != 0.5f)
                    {
                        const float y = m > 0.5f ? 126.0f - 2.0f * static_cast<float>(127 - v) * (1.0f - m)
                                                 : static_cast<float>(2 * v - 2) * m;
                        v = clampTo(truncated(std::floor(y + 0.5f)) + 1, 1, 127);
                    }
                    ioEvent.fData2 = static_cast<uint8_t>(v);
                    setFeedback(fPostVelIds[slot], static_cast<float>(v) / 127.0f);
                }
            }
        }
        else if (status == 0xBF)
        {
            const int32_t controller = ioEvent.fData1;
            const int32_t value = std::min<int32_t>(ioEvent.fData2, 127);
            // While learning, a controller is reported to the store instead of being mapped. This
            // does not clear fCCLearn itself; setParam does so when index 215 arrives as 0.
            if (fCCLearn != 0)
            {
                fStore->setFloat(fCCLearnKeyId, static_cast<float>(controller));
                fStore->setFloat(fCCLearnActiveId, 0.0f);
            }
            else if ((controller == fPedalController1 || controller == fPedalController2) && ioEvent.fPosition != -1)
                pedalStep(ioEvent, keep, oNoteOffRequest);
            else if (fSnareController != -1 && controller == fSnareController)
            {
                // The three position sources become the fixed controllers 16, 17 and 18, which
                // postProcess and mapEvent expect. Reversal comes before scaling, since the limits
                // apply to the reversed value.
                ioEvent.fData1 = 16;
                ioEvent.fData2 = static_cast<uint8_t>(
                    scaleTransitionRange(fSnareReverse ? 127 - value : value, fSnareLow, fSnareHigh));
            }
            else if (fRide1Controller != -1 && controller == fRide1Controller)
            {
                ioEvent.fData1 = 17;
                ioEvent.fData2 = static_cast<uint8_t>(
                    scaleTransitionRange(fRide1Reverse ? 127 - value : value, fRide1Low, fRide1High));
            }
            else if (fRide2Controller != -1 && controller == fRide2Controller)
            {
                ioEvent.fData1 = 18;
                ioEvent.fData2 = static_cast<uint8_t>(
                    scaleTransitionRange(fRide2Reverse ? 127 - value : value, fRide2Low, fRide2High));
            }
            else
                keep = false;
        }
    }
    if (fIgnoreAll != 0)
        keep = false;
    // Queued before postProcess runs, so the reader sees the note before the openness table and
    // position compensation change it.
    cEdrumQueueItem item{};
    item.fBytes[3] = ioEvent.fStatus;
    item.fBytes[4] = ioEvent.fData1;
    item.fBytes[5] = ioEvent.fData2;
    fState->fOutput.push(1, &item);
    if (iPostProcess)
        postProcess(ioEvent);
    return keep;
}

// Filters a whole block in place, in either direction. Post-processing is switched off here, so
// forward events leave with notes 7, 8 and 9 still unresolved.
void cQZMidiFilterEdrummingandCustomMapping::processEvents(int32_t iFrames, std::vector<PlugWrap::cMidiEvent>& ioEvents,
                                                           bool iReverse)
{
    beginBlock(iFrames);
    for (size_t i = 0; i < ioEvents.size();)
    {
        bool request = false;
        const bool keep = iReverse ? mapEvent(ioEvents[i]) : filterEvent(ioEvents[i], request, false);
        if (!keep)
        {
            // The next event slides into index i, so i must not advance.
            ioEvents.erase(ioEvents.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        if (request)
        {
            // The note-off goes one frame later and therefore behind all events at the same
            // position, which keeps the list in time order: with events at 10, 10 and 12, it lands
            // third at 11. The loop reaches it later and lets it through as channel 16.
            size_t k = i + 1;
            while (k < ioEvents.size() && ioEvents[k].fPosition == ioEvents[i].fPosition)
                ++k;
            PlugWrap::cMidiEvent noteOff = ioEvents[i];
            noteOff.fPosition += 1;
            noteOff.fStatus = 0x8F;
            ioEvents.insert(ioEvents.begin() + static_cast<std::ptrdiff_t>(k), noteOff);
        }
        ++i;
    }
    endBlock();
}

// ---- the filter: reverse mapping ----

void cQZMidiFilterEdrummingandCustomMapping::rebuildReverseTable()
{
    // When several keys share a master note, the highest key wins because the loop runs upward.
    // Zero stands for no key.
    fReverse.fill(0);
    for (int32_t note = 0; note < 128; ++note)
    {
        const cStrokeType* strokeType = strokeTypeOfKey(note);
        if (strokeType != nullptr && strokeType->fMasterNote < 128)
            fReverse[strokeType->fMasterNote] = static_cast<uint8_t>(note);
    }
    fReverseValid = 1;
}

uint8_t cQZMidiFilterEdrummingandCustomMapping::getReverseEntry(int32_t iMasterNote)
{
    if (!fReverseValid)
        rebuildReverseTable();
    return iMasterNote >= 0 && iMasterNote < 128 ? fReverse[static_cast<size_t>(iMasterNote)] : 0;
}

// Undoes filterEvent's velocity steps in the opposite order: modifier, curve, then global range.
// The channel bits are cleared, and events without a counterpart return false so that they are
// dropped.
bool cQZMidiFilterEdrummingandCustomMapping::mapEvent(PlugWrap::cMidiEvent& ioEvent)
{
    if (fNoProcessing != 0)
        return true;
    if (!fReverseValid)
        rebuildReverseTable();
    ioEvent.fStatus &= 0xF0;
    if (ioEvent.fStatus == 0x90 && ioEvent.fData2 == 0)
        ioEvent.fStatus = 0x80;
    if (ioEvent.fStatus == 0x90 || ioEvent.fStatus == 0x80)
    {
        if (ioEvent.fData1 >= 128)
            return false;
        const int32_t note = fReverse[ioEvent.fData1];
        const cStrokeType* strokeType = note == 0 ? nullptr : strokeTypeOfKey(note);
        if (strokeType == nullptr)
            return false;
        ioEvent.fData1 = static_cast<uint8_t>(note);
        if (ioEvent.fStatus == 0x80)
            return true;
        int32_t v = std::min<int32_t>(ioEvent.fData2, 127);
        // The ends 0 and 1 are handled apart because they would divide by zero; forward, they
        // turned every velocity into 1 or 127. With 0.75, velocity 96 gives -62 + 126.5, floored
        // to 64, so 65, the forward example's starting value.
        const float m = strokeType->fVelocityModifier;
        if (m == 0.0f)
            v = 1;
        else if (m == 1.0f)
            v = 127;
        else if (m > 0.5f)
            v = clampTo(truncated(std::floor(static_cast<float>(v - 127) * 0.5f / (1.0f - m) + 126.0f + 0.5f)), 0,
                        126) +
                1;
        else if (m < 0.5f)
            v = clampTo(truncated(std::floor(static_cast<float>(v - 1) * 0.5f / m + 0.5f)), 0, 126) + 1;
        const cTransformCurve& curve = fCurves[strokeType->fKitPieceSlot];
        v = cTransformCurve::evaluate(curve, (curve.fReverse ? 128 - v : v) - 1, 126, true) + 1;
        if (!(fGlobalLow == 0.0f && fGlobalHigh == 1.0f))
        {
            const int32_t x = v - 1;
            const float span = fGlobalHigh - fGlobalLow;
            // An empty global range had merged all velocities into one, so the way back is a
            // switch: below the limit gives 1, otherwise 127. With limits 0 and 0.5, velocity 64
            // returns to 127.
            if (span == 0.0f)
                v = fGlobalLow > static_cast<float>(x) / 126.0f ? 1 : 127;
            else
                v = clampTo(truncated(std::floor((static_cast<float>(x) - (fGlobalLow + fGlobalHigh) * 63.0f) / span +
                                                 63.5f)),
                            0, 126) +
                    1;
        }
        ioEvent.fData2 = static_cast<uint8_t>(v);
        return true;
    }
    if (ioEvent.fStatus == 0xB0)
    {
        const int32_t value = std::min<int32_t>(ioEvent.fData2, 127);
        auto toController = [&ioEvent](int32_t iController) {
            // A disabled (-1) or impossible controller number has no MIDI byte to map to.
            if (iController < 0 || iController > 127)
                return false;
            ioEvent.fData1 = static_cast<uint8_t>(iController);
            return true;
        };
        // Inverse of scaleTransitionRange, with the reversal last because it came first on the way
        // in. With limits 0.25 and 0.75, value 127 gives 95 and 65 gives 64.
        auto position = [&](int32_t iController, float iLow, float iHigh, int32_t iReverse) {
            if (!toController(iController))
                return false;
            int32_t out = clampByte(truncated(
                std::floor((static_cast<float>(value) - 63.5f) * (iHigh - iLow) + (iLow + iHigh) * 63.5f + 0.5f)));
            ioEvent.fData2 = static_cast<uint8_t>(iReverse ? 127 - out : out);
            return true;
        };
        switch (ioEvent.fData1)
        {
        case 4:
        {
            // Two controllers can feed the pedal, but the way back uses the first one only.
            if (!toController(fPedalController1))
                return false;
            const cTransformCurve& curve = fCurves[kHihatCurve];
            ioEvent.fData2 =
                static_cast<uint8_t>(cTransformCurve::evaluate(curve, curve.fReverse ? 127 - value : value, 127, true));
            return true;
        }
        case 16: return position(fSnareController, fSnareLow, fSnareHigh, fSnareReverse);
        case 17: return position(fRide1Controller, fRide1Low, fRide1High, fRide1Reverse);
        case 18: return position(fRide2Controller, fRide2Low, fRide2High, fRide2Reverse);
        default: return false;
        }
    }
    // Other message kinds pass with just their channel cleared.
    return true;
}

// ---- owner ----

pQZMidiFilterEdrummingandCustomMapping::pQZMidiFilterEdrummingandCustomMapping(const Model::tStore& iStore,
                                                                               const std::string& iPrefix)
    : fFilter(new cQZMidiFilterEdrummingandCustomMapping(iStore, iPrefix))
{
}

// The filter ends with its owner, so a pointer to it must not be used after this.
pQZMidiFilterEdrummingandCustomMapping::~pQZMidiFilterEdrummingandCustomMapping() { delete fFilter; }
