#pragma once
// A recorded-audio pad that a block publishes in the store's named values under its block name,
// for the GUI thread to take WAV images and peaks from. A null named value means "no pad".

#include <cstdint>
#include <vector>

namespace Model
{
    class iAudioScratchPad
    {
    public:
        virtual bool hasData() = 0;
        // A WAV image in memory (oByteSize bytes), or null with oByteSize 0. The pad keeps the image;
        // the caller hands it back with releaseWaveFileData.
        virtual const uint8_t* getWaveFileData(int32_t& oByteSize, float iFadeSeconds, float iGain, int32_t iStart,
                                               int32_t iEnd, bool iRelative, bool iTrim) = 0;
        virtual void releaseWaveFileData(const uint8_t* iImage) = 0;
        virtual int32_t getNumFrames() = 0;
        // Appends about iNumPoints peak values of the range to ioPeaks.
        virtual void getPeaks(int32_t iStart, int32_t iEnd, bool iRelative, int32_t iNumPoints,
                              std::vector<float>& ioPeaks) = 0;

    protected:
        ~iAudioScratchPad() = default;
    };
}
