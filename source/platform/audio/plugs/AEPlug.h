#pragma once
// An effect plug: a small DSP unit with numbered float parameters in its own units, optional
// meter outputs (feedbacks) and one in-place process call on a mono or stereo pair of buffers.
// Plugs know nothing of the Model or the graph; plug chains make them by type name.
//
// Process conventions every plug keeps:
// - in place; numFrames is a multiple of 4; a mono chain passes the same buffer as left and right.
//   A plug that answers false to IsStereo processes left only (a stereo chain runs a twin on the
//   right channel).
// - the silent flag is shared along the chain: true on entry means the buffers hold zeros; a plug
//   clears it when its output may hold signal (also a decaying tail) and sets it when it wrote silence.
// - with bypass the buffers are left as they came.
// - parameters are in the plug's units; the chain maps Model values. Feedbacks are in the plug's
//   units too and read between Process calls.
//
// One thread at a time uses an instance.

#include <string>

class iAEPlug
{
public:
    virtual bool IsStereo() = 0;
    virtual int GetNumParams() = 0;
    virtual int GetNumFeedbacks() = 0;
    // -1 when the plug has no parameter of that (case-sensitive) name.
    virtual int GetParamIndex(const std::string& iName) = 0;
    // Writes nothing for an index it does not know (callers preset 0 and 1).
    virtual void GetParamRange(int iIndex, float* oMin, float* oMax) = 0;
    // False when there is no text for the index; the text is then untouched.
    virtual bool GetParamText(int iIndex, float iValue, std::string* oText) = 0;
    virtual bool Reserved1() { return false; }
    // Clears the DSP state.
    virtual void Prepare(float iSampleRate, int iMaxFrames, bool iStereo) = 0;
    virtual void Reset() {}
    virtual int Reserved2() { return 0; }
    virtual void SetParam(int iIndex, float iValue) = 0;
    virtual float GetFeedback(int iIndex) = 0;
    virtual void Process(int iNumFrames, bool iBypass, bool* ioSilent, float* ioLeft, float* ioRight) = 0;
    virtual void Reserved3() {}
    virtual ~iAEPlug() = default;
};
