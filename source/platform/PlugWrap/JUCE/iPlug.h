#pragma once
// The engine instance as the host adapter sees it. Every operation but process and updateTransport
// runs on the message thread; process may run while the message thread calls the others.

#include "PlugWrapTypes.h"

namespace PlugWrap
{
    struct iGUI;
    struct iHostGUI;

    struct iPlug
    {
        virtual bool hasEditor() = 0;
        // The caller owns the result; the plug keeps iHost for calls back into the window.
        virtual iGUI* createEditor(iHostGUI* iHost) = 0;
        virtual int32_t getWidth() = 0;
        virtual int32_t getHeight() = 0;
        virtual float getZoom() = 0;
        // Idle calls per second; the idle interval is 1000 / rate milliseconds.
        virtual float getIdleRate() = 0;
        virtual int32_t getParamCount() = 0;
        // Valid while the plug lives.
        virtual const char* getParamName(int32_t iIndex) = 0;
        virtual float getParamDefault(int32_t iIndex) = 0;
        // More than 1000 marks a continuous parameter.
        virtual int32_t getParamNumSteps(int32_t iIndex) = 0;
        virtual int32_t getLatencySamples(float iSampleRate) = 0;
        virtual bool isUsingLegacyAutomationParamIds() = 0;
        virtual float getParam(int32_t iIndex) = 0;
        virtual std::string getParamAsText(int32_t iIndex, float iValue) = 0;
        // iValue is the host parameter's normalised value (0 to 1).
        virtual void setParam(int32_t iIndex, float iValue) = 0;
        // The channel counts are the channel slots of the process calls that follow.
        virtual void prepare(int32_t iNumInputs, int32_t iNumOutputs, float iSampleRate, int32_t iMaxBlockSize,
                             bool iNonRealtime) = 0;
        // Audio thread. iJumped: the position moved other than by playing on.
        virtual void updateTransport(float iBpm, int32_t iTimeSigNumerator, int32_t iTimeSigDenominator,
                                     bool iIsPlaying, double iPpqPosition, bool iJumped) = 0;
        virtual void stopTransport() = 0;
        // Audio thread. Renders in place: slot k is input channel k and output channel k; a slot may be
        // null (a channel of a disabled bus). Events are in time order with offsets below iNumSamples.
        virtual void process(int32_t iNumSamples, float** ioChannels, int32_t iNumInputs, int32_t iNumOutputs,
                             int32_t iNumMidiEvents, const cMidiEvent* iMidiEvents) = 0;
        // Adds the plug's entries; other entries of the map stay.
        virtual void getState(tPlugState& ioState) = 0;
        virtual void setState(const tPlugState& iState) = 0;
        // One GUI tick at the idle rate.
        virtual void idle() = 0;
        virtual ~iPlug() = default;
    };
}
