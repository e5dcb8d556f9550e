#pragma once
// A chain of effect plugs built from a plug-chain table: tab-separated rows of plug, param, value,
// min, max, scale and curve (the first row is a header). Rows give parameters constants or bind
// them to Model values (mapped through the row's scale into the plug's units), vote plugs off with
// "[enabled]", and route plug feedbacks ("<n") into Model values as 0..1.
//
// The chain listens to its bound Model values through the queued handle it was given; the owner
// delivers that handle on the render thread, so changes, Prepare, Reset and Process all run there,
// one after another, without locks. Its registrations go with the chain.

#include "AEPlug.h"

#include "platform/audio/ListenerRegistration.h"
#include "platform/common/Model.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

enum eScale
{
    eScale_lin = 0,
    eScale_log = 1,
    eScale_plog = 2,
    eScale_sqr = 3,
    eScale_cube = 4,
    eScale_sym = 5,
    eScale_logcut = 6,
};

struct cParamBinding
{
    int fPlugIndex = 0;
    int fParamIndex = -1;  // -1: an "[enabled]" row
    float fPlugMin = 0.0f;
    float fPlugMax = 1.0f;
    float fMin = 0.0f;  // may be larger than fMax
    float fMax = 1.0f;
    int fScale = eScale_lin;
    float fCurve = 0.0f;
    bool fDisabled = false;  // "[enabled]" rows: this row votes the plug off
};

struct cFeedbackBinding
{
    int fModelId = -1;
    int fPlugIndex = 0;
    int fFeedbackIndex = 0;
    float fMin = 0.0f;
    float fMax = 1.0f;
};

class scAEPlugChain : public Model::iObserver
{
public:
    // Raises xQZFormatException "Invalid plug-chain file: <name> <reason>[ (row R, column C)]" for
    // a damaged table; nothing the failed parse registered outlives the throw.
    static std::shared_ptr<scAEPlugChain> Create(const std::wstring& iName, const std::string& iText, bool iStereo,
                                                 const std::string& iPrefix, const Model::tStore& iStore,
                                                 const Model::tObserverHandle& iHandle, bool iDeclareInSet,
                                                 bool iDeclareInState);

    scAEPlugChain(const Model::tStore& iStore, const Model::tObserverHandle& iHandle);
    ~scAEPlugChain() override;
    scAEPlugChain(const scAEPlugChain&) = delete;
    scAEPlugChain& operator=(const scAEPlugChain&) = delete;

    void Prepare(float iSampleRate, int iMaxFrames, bool iStereo);
    void Reset();
    // left == right: a mono chain.
    void Process(int iNumFrames, bool iBypassAll, bool* ioSilent, float* ioLeft, float* ioRight);
    void UpdateParam(int iModelId, float iValue);
    static float MapValue(const cParamBinding& iBinding, float iValue);
    // The enable vote of a value for a row's min and max (the upper end is open unless max is whole).
    static bool EnableVote(float iValue, float iMin, float iMax);
    int GetNumFeedbacks() const { return static_cast<int>(fFeedbacks.size()); }
    void GetFeedback(int iIndex, int* oModelId, float* oValue);

    void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

    int getNumPlugs() const { return static_cast<int>(fPlugs.size()); }
    const std::shared_ptr<iAEPlug>& getPlug(int iIndex) const { return fPlugs[static_cast<size_t>(iIndex)]; }
    const std::shared_ptr<iAEPlug>& getRightPlug(int iIndex) const
    {
        return fRightPlugs[static_cast<size_t>(iIndex)];
    }
    int getDisableCount(int iIndex) const { return fDisableCounts[static_cast<size_t>(iIndex)]; }
    size_t getNumListeners() const { return fListeners.size(); }
    const std::multimap<int, cParamBinding>& getBindings() const { return fBindings; }

private:
    std::vector<int> fDisableCounts;
    std::vector<std::shared_ptr<iAEPlug>> fPlugs;
    std::vector<std::shared_ptr<iAEPlug>> fRightPlugs;
    std::multimap<int, cParamBinding> fBindings;
    std::vector<cFeedbackBinding> fFeedbacks;
    Model::tObserverHandle fBindingHandle;
    Model::tStore fStore;
    Block::cListenerRegistrations fListeners;
};
