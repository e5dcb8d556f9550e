#pragma once
// The e-drum mapping filter: turns the MIDI of an electronic drum kit (or any pad controller) into
// master-map notes on channel 16 (key map to stroke types, velocity chain, hi-hat pedal
// articulations, positional sensing, chokes) and maps master-map events back to the user's notes.
// One thread at a time configures and runs a filter; only its output queue may be read elsewhere.
// filterEvent and mapEvent take no lock and allocate nothing.

#include "platform/common/CsvTable.h"
#include "platform/common/LockFreeFifo.h"
#include "platform/common/MidiEvent.h"
#include "platform/common/Model.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr int32_t kNumKitPieceSlots = 18;

// The slot of a kit-map name ("KPS_Kick" ... "KPS_Ride2" and the aliases); -1 for an unknown name.
int32_t kitPieceSlotOfName(const std::string& iName);
// "KICK" ... "RID2".
const char* kitPieceSlotId(int32_t iSlot);

class iQZSlimSlaveParamInterface
{
public:
    virtual ~iQZSlimSlaveParamInterface() = default;
    virtual int32_t getNumParams() = 0;
    // Empty for an index with no name.
    virtual std::string getParamName(int32_t iIndex) = 0;
    virtual void setParam(int32_t iIndex, float iValue) = 0;
};

class iQZMidiFilter : public iQZSlimSlaveParamInterface
{
public:
    virtual void beginBlock(int32_t iFrames) = 0;
    virtual int32_t endBlock() = 0;
    virtual bool filterEvent(PlugWrap::cMidiEvent& ioEvent, bool& oNoteOffRequest, bool iPostProcess) = 0;
    virtual bool mapEvent(PlugWrap::cMidiEvent& ioEvent) = 0;
    virtual void processEvents(int32_t iFrames, std::vector<PlugWrap::cMidiEvent>& ioEvents, bool iReverse) = 0;
    virtual void addStrokeType(uint8_t iMasterNote, uint8_t iKitPieceSlot, uint8_t iChokeNote) = 0;
    // Items are 8 bytes: status, data 1 and data 2 in bytes 3 to 5, zeros elsewhere.
    virtual int32_t popOutputEvents(uint64_t* oItems, int32_t iMaxCount) = 0;
};

class iQZMidiFilterEdrummingandCustomMapping : public iQZMidiFilter
{
public:
    virtual bool loadKitMap(const cCsvTable& iTable) = 0;
};

struct cStrokeType
{
    float fVelocityModifier = 0.5f;
    uint8_t fMasterNote = 0;  // 128 and above: plays nothing
    uint8_t fKitPieceSlot = 0;
    uint8_t fChokeNote = 0;
    uint8_t fChokeFlag = 0;
};

struct cTransformCurve
{
    struct cPoint
    {
        uint8_t fIn = 0;
        uint8_t fOut = 0;
    };
    std::vector<cPoint> fPoints;
    uint8_t fReverse = 0;

    // Piecewise linear from (0, 0) through the points to (max, max), clamped to 0..max; inverse
    // swaps the roles of input and output bytes.
    static int32_t evaluate(const cTransformCurve& iCurve, int32_t iX, int32_t iMax, bool iInverse);
};

// 0..127 from a between low x 127 and high x 127.
int32_t scaleTransitionRange(int32_t iValue, float iLow, float iHigh);

// The recent hi-hat pedal movement within a window of frames: a ring of changes with the sums of
// their rises and falls. Frame time comes from block boundaries and pedal event offsets.
class cPedalHistory
{
public:
    static constexpr int32_t kMaxChanges = 49920;
    static constexpr int32_t kMaxWindow = 49920;

    cPedalHistory();
    // Empties the history (the newest value becomes the base) and sets the window.
    void setWindow(int32_t iFrames);
    void addFrames(int32_t iFrames) { fUnappliedFrames += iFrames; }
    void addValue(int32_t iValue);
    int32_t fall();
    int32_t rise() const { return fRiseSum; }
    int32_t getCount() const { return fCount; }
    int32_t getWindow() const { return fWindow; }

    int32_t fLastEventOffset = -1;

private:
    struct cChange
    {
        int32_t fGap;
        int32_t fValue;
    };
    void applyUnapplied();
    void advance(int32_t iFrames);
    cChange& at(int32_t iAge) { return fRing[static_cast<size_t>((fHead + iAge) % kRingSize)]; }
    static constexpr int32_t kRingSize = kMaxChanges + 1;

    int32_t fBaseValue = 0;
    int32_t fWindow = kMaxWindow;
    int32_t fGapSinceNewest = kMaxWindow;
    int32_t fUnappliedFrames = 0;
    std::vector<cChange> fRing;
    int32_t fHead = 0;
    int32_t fCount = 0;
    int32_t fRiseSum = 0;
    int32_t fFallSum = 0;
};

struct cEdrumQueueItem
{
    uint8_t fBytes[8];
};

struct cEdrumFilterState
{
    cPedalHistory fPedal;
    cLockFreeFifo<cEdrumQueueItem> fOutput{128};
    int32_t fLastHihat = 0;
    int32_t fSnarePosition = 0;
    int32_t fRide1Position = 0;
    int32_t fRide2Position = 0;
    int32_t fSplashLatch = 0;
    int32_t fChickLatch = 0;
};

class cQZMidiFilterEdrummingandCustomMapping : public iQZMidiFilterEdrummingandCustomMapping
{
public:
    static constexpr int32_t kNumFixedParams = 246;
    static constexpr int32_t kHihatCurve = 18;

    cQZMidiFilterEdrummingandCustomMapping(const Model::tStore& iStore, const std::string& iPrefix);
    ~cQZMidiFilterEdrummingandCustomMapping() override;

    int32_t getNumParams() override;
    std::string getParamName(int32_t iIndex) override;
    void setParam(int32_t iIndex, float iValue) override;

    void beginBlock(int32_t iFrames) override;
    int32_t endBlock() override;
    bool filterEvent(PlugWrap::cMidiEvent& ioEvent, bool& oNoteOffRequest, bool iPostProcess) override;
    bool mapEvent(PlugWrap::cMidiEvent& ioEvent) override;
    void processEvents(int32_t iFrames, std::vector<PlugWrap::cMidiEvent>& ioEvents, bool iReverse) override;
    void addStrokeType(uint8_t iMasterNote, uint8_t iKitPieceSlot, uint8_t iChokeNote) override;
    int32_t popOutputEvents(uint64_t* oItems, int32_t iMaxCount) override;
    bool loadKitMap(const cCsvTable& iTable) override;

    // Inspection for callers and tests.
    const std::vector<cStrokeType>& getStrokeTypes() const { return fStrokeTypes; }
    const cTransformCurve& getCurve(int32_t iIndex) const { return fCurves[static_cast<size_t>(iIndex)]; }
    float getChickSensitivity() const { return fChickSensitivity; }
    const cEdrumFilterState& getState() const { return *fState; }
    uint8_t getReverseEntry(int32_t iMasterNote);

private:
    // The stroke type a key-map entry names, or null for unmapped (0) and out-of-range entries.
    const cStrokeType* strokeTypeOfKey(int32_t iNote) const;
    void setChokeFlag(int32_t iStrokeType, float iValue);
    void pedalStep(PlugWrap::cMidiEvent& ioEvent, bool& ioKeep, bool& oRequest);
    void postProcess(PlugWrap::cMidiEvent& ioEvent);
    void setFeedback(int32_t iId, float iValue) { fStore->setFloat(iId, iValue); }
    void rebuildReverseTable();

    Model::tStore fStore;
    std::string fPrefix;
    cEdrumFilterState* fState = nullptr;
    int32_t fPedalController1 = 4;
    int32_t fPedalController2 = 1;
    int32_t fSnareController = 16;
    int32_t fRide1Controller = 17;
    int32_t fRide2Controller = 18;
    int32_t fCCLearn = 0;
    int32_t fCCLearnActiveId = -1;
    int32_t fCCLearnKeyId = -1;
    int32_t fHihatInId = -1;
    int32_t fHihatOutId = -1;
    std::array<int32_t, kNumKitPieceSlots> fPreVelIds{};
    std::array<int32_t, kNumKitPieceSlots> fPostVelIds{};
    int32_t fSnareFbId = -1;
    int32_t fRide1FbId = -1;
    int32_t fRide2FbId = -1;
    float fChickSensitivity = -1.0f;
    float fSplashSensitivity = 0.0f;
    int32_t fNoProcessing = 0;
    int32_t fIgnoreAll = 0;
    float fGlobalLow = 0.0f;
    float fGlobalHigh = 1.0f;
    int32_t fRide1Reverse = 0;
    int32_t fRide2Reverse = 0;
    float fRide1Low = 0.0f;
    float fRide1High = 0.0f;
    float fRide2Low = 0.0f;
    float fRide2High = 0.0f;
    float fRide1Compensation = 0.5f;
    float fRide2Compensation = 0.5f;
    int32_t fSnareReverse = 0;
    float fSnareLow = 0.0f;
    float fSnareHigh = 0.0f;
    float fSnareCompensation = 0.5f;
    std::vector<cTransformCurve> fCurves;
    std::vector<cStrokeType> fStrokeTypes;
    std::array<uint8_t, 128> fKeyMap{};
    std::array<uint8_t, 128> fReverse{};
    int32_t fReverseValid = 0;
    int32_t fBlockFrames = 0;
};

// Owns one filter made from a store and a name prefix.
class pQZMidiFilterEdrummingandCustomMapping
{
public:
    pQZMidiFilterEdrummingandCustomMapping(const Model::tStore& iStore, const std::string& iPrefix);
    virtual ~pQZMidiFilterEdrummingandCustomMapping();
    pQZMidiFilterEdrummingandCustomMapping(const pQZMidiFilterEdrummingandCustomMapping&) = delete;
    pQZMidiFilterEdrummingandCustomMapping& operator=(const pQZMidiFilterEdrummingandCustomMapping&) = delete;

    cQZMidiFilterEdrummingandCustomMapping* get() const { return fFilter; }
    cQZMidiFilterEdrummingandCustomMapping* operator->() const { return fFilter; }

private:
    cQZMidiFilterEdrummingandCustomMapping* fFilter = nullptr;
};
