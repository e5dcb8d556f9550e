#pragma once
// A Model with a queued handle for plug-chain tests, and chains made from inline tables.

#include "platform/audio/plugs/PlugChain.h"
#include "platform/common/Model.h"
#include "platform/common/ModelUtils.h"

#include <memory>
#include <string>

namespace PlugTest
{
    struct cChainContext
    {
        Model::tStore fModel = Model::makeStore(500);
        Model::tObserverHandle fHandle = fModel->createObserverHandle(nullptr, false, -1);

        std::shared_ptr<scAEPlugChain> make(const std::string& iRows, bool iStereo = true)
        {
            return scAEPlugChain::Create(L"proc", "plug\tparam\tvalue\tmin\tmax\tscale\tcurve\n" + iRows, iStereo, "P_",
                                         fModel, fHandle, true, true);
        }
        int id(const std::string& iName) { return fModel->find(iName.c_str()); }
        // Writes the value and delivers the queued notifications, as the engine does before a batch.
        int set(const std::string& iName, float iValue)
        {
            fModel->setFloat(Model::findOrCreateFloat(fModel, iName, 0.0f, false), iValue);
            return fModel->processNotifications(fHandle);
        }
    };
}
