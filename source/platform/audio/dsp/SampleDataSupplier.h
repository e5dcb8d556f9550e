#pragma once
// What the audio code needs of the sample manager: suppliers of sample data found by name, which
// load on the manager's thread and hand out what is in memory.

#include <cstdint>
#include <memory>
#include <string>

class iScanForResourcesAction;

class iAESampleDataSupplier
{
public:
    virtual const std::string& GetName() const = 0;
    virtual int32_t GetNumFrames() const = 0;
    virtual float GetSampleRate() const = 0;
    virtual bool IsDataReady(int32_t iPosition, int32_t iCount) = 0;
    // iCount -1: to the end of the sample.
    virtual void RequestData(int32_t iPriority, int32_t iPosition, int32_t iCount) = 0;
    // Frames written; right may be null (left only). Frames not in memory read as zeros.
    virtual int32_t ReadStereo(int32_t iPosition, int32_t iCount, float* oLeft, float* oRight) = 0;
    // Counts users; at 0 the manager may unload the data.
    virtual void AddUse(int32_t iDelta) = 0;
    virtual ~iAESampleDataSupplier() = default;
};

class iAESampleManager
{
public:
    // Null when the manager has no sample of that name.
    virtual std::shared_ptr<iAESampleDataSupplier> FindSample(const std::string& iName) = 0;
    // Registers the sample files a resource scan finds; owned by the manager.
    virtual iScanForResourcesAction* GetScanAction() = 0;
    // Starts the loader thread, once the scans are done.
    virtual void Start() = 0;
    virtual ~iAESampleManager() = default;
};
