#pragma once
// The engine instance as its GUI window and audio engine see it.

#include <cstdint>
#include <memory>
#include <string>

namespace PlugWrap
{
    class iHost;
}
namespace Block
{
    class iBlockFactory;
}
class iAudioEngine;

class iTavrinInstance
{
public:
    virtual PlugWrap::iHost* getRealHost() = 0;
    virtual void beginEditAutomationParam(uint32_t iModelId) = 0;
    virtual void setEditAutomationParam(uint32_t iModelId, float iValue) = 0;
    virtual void endEditAutomationParam(uint32_t iModelId) = 0;
    virtual void pushAutomationToHost() = 0;
    virtual std::string getWrapperType() = 0;
    virtual std::shared_ptr<Block::iBlockFactory> getBlockFactory() = 0;
    // Called by the GUI window's script procedure "setOfflineRendering" on the message thread.
    virtual void setOfflineRendering(bool iOffline) = 0;
    virtual iAudioEngine* getAudioEngine() = 0;
    virtual ~iTavrinInstance() = default;
};
