#pragma once
// The host the engine sees in the standalone program: no automation to record, no host of its own.
// Reboots are carried out by the reboot proxy in front of the engine, so a request that reaches this
// host has nobody to serve it and is only logged.

#include "platform/PlugWrap/JUCE/iHost.h"
#include "platform/common/LogUtils.h"

class cStandaloneHost : public PlugWrap::iHost
{
public:
    bool beginEditParam(int32_t) override { return false; }
    void setEditParam(int32_t, float) override {}
    void endEditParam(int32_t) override {}
    std::string getWrapperType() override { return "Standalone"; }
    std::string getHostName() override { return "Standalone"; }
    void requestReboot(int32_t iMode) override { LOG_INFO("cStandaloneHost::requestReboot %d ignored", iMode); }
    iHost* getRealHost() override { return this; }
};
