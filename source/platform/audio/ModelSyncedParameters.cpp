/*
 * Maps a derived block's parameter indices to float objects in the Model. The derived class's
 * accessParameter supplies names, kinds and defaults and takes the values; the index doubles as
 * the user id of the subscription, so objectChanged knows where a value belongs. bindParameters
 * has to run before bindParameterArray and listenTo, since it drops existing registrations and
 * creates the handle they subscribe through.
 */
#include "ModelSyncedParameters.h"

#include "platform/common/ModelMeta.h"

#include <cstdio>

namespace Block
{
    // Binding is left to the derived class: accessParameter is pure virtual and cannot be reached
    // from this constructor.
    abcModelSyncedParameters::abcModelSyncedParameters(const cBlockConstructArgs& iArgs)
        : fModel(iArgs.fModel), fPrefix(iArgs.fParamPrefix)
    {
    }

    abcModelSyncedParameters::~abcModelSyncedParameters() { fListeners.clear(); }

    void abcModelSyncedParameters::parameterChanged(int32_t, int32_t, int32_t) {}

    std::string abcModelSyncedParameters::setName() const
    {
        // Drops the prefix's last character, the separator: "Synth_" gives "Synth".
        return fPrefix.empty() ? std::string() : fPrefix.substr(0, fPrefix.size() - 1);
    }

    // The default is written just when the object is newly declared, so a value already in the
    // Model survives binding.
    int32_t abcModelSyncedParameters::findOrDeclare(const std::string& iName, float iDefault)
    {
        int32_t id = fModel->find(iName.c_str());
        if (id == -1)
        {
            id = fModel->declare(iName.c_str(), Model::kKindFloat);
            fModel->setFloat(id, iDefault);
        }
        return id;
    }

    float abcModelSyncedParameters::defaultOf(int32_t iIndex)
    {
        // Stays -1 if accessParameter does not know the index.
        float value = -1.0f;
        accessParameter(iIndex, nullptr, nullptr, nullptr, nullptr, &value);
        return value;
    }

    void abcModelSyncedParameters::listenTo(int32_t iId, int32_t iUserId)
    {
        fListeners.add(fModel, fObserverHandle, iId, iUserId, this, false);
    }

    void abcModelSyncedParameters::bindParameters(bool iInBlockSet, bool iInStateSet)
    {
        fListeners.clear();
        fObserverHandle = fModel->createObserverHandle(this, false, -1);
        for (int32_t i = 0; i < fNumParameters; ++i)
        {
            const char* name = "";
            accessParameter(i, &name, nullptr, nullptr, nullptr, nullptr);
            const std::string fullName = fPrefix + name;
            const int32_t id = findOrDeclare(fullName, defaultOf(i));
            fIds.push_back(id);
            listenTo(id, i);
            // Called directly to pull the current value into the member now, without waiting for a
            // notification.
            objectChanged(id, i, nullptr);
            Model::declareParamMeta(fModel, iInBlockSet, setName(), fullName, defaultOf(i), iInStateSet);
        }
    }

    // Array indices continue after the plain parameters: with fNumParameters 5 and an empty map,
    // three elements get 5, 6 and 7, and 5 + 3 - 3 = 5 is returned. ioStorage is kept by pointer
    // and must outlive the subscriptions.
    int32_t abcModelSyncedParameters::bindParameterArray(bool iInBlockSet, bool iInStateSet, float* ioStorage,
                                                         const char* iFormat, int32_t iCount, float iDefault)
    {
        for (int32_t d = 0; d < iCount; ++d)
        {
            char number[64];
            std::snprintf(number, sizeof(number), iFormat, d + 1);
            const std::string name = fPrefix + number;
            const int32_t id = findOrDeclare(name, iDefault);
            fIds.push_back(id);
            const int32_t index = fNumParameters + static_cast<int32_t>(fArrayElements.size());
            listenTo(id, index);
            // Must precede objectChanged, which finds the storage through this map.
            fArrayElements[index] = &ioStorage[d];
            objectChanged(id, index, nullptr);
            Model::declareParamMeta(fModel, iInBlockSet, setName(), name, iDefault, iInStateSet);
        }
        return fNumParameters + static_cast<int32_t>(fArrayElements.size()) - iCount;
    }

    void abcModelSyncedParameters::objectChanged(int iId, int iUserId, Model::cNotificationItem*)
    {
        if (iUserId >= fNumParameters)
        {
            const auto element = fArrayElements.find(iUserId);
            if (element == fArrayElements.end())
                return;
            *element->second = fModel->getFloat(iId);
            parameterChanged(iUserId, kKindFloat, iId);
            return;
        }
        // An index accessParameter does not know leaves kind at -1: no value is stored, yet
        // parameterChanged still runs.
        int32_t kind = -1;
        accessParameter(iUserId, nullptr, nullptr, nullptr, &kind, nullptr);
        if (kind == kKindFloat)
        {
            const float value = fModel->getFloat(iId);
            accessParameter(iUserId, nullptr, nullptr, &value, nullptr, nullptr);
        }
        else if (kind == kKindBool)
        {
            // NaN compares unequal to 0 and so counts as set.
            const uint8_t value = fModel->getFloat(iId) != 0.0f ? 1 : 0;
            accessParameter(iUserId, nullptr, nullptr, &value, nullptr, nullptr);
        }
        parameterChanged(iUserId, kind, iId);
    }
}
