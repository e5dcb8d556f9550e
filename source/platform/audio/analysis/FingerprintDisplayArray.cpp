/*
 * Mirrors a spectral fingerprint into float objects of the Model, addressed by ids that are looked
 * up once. Declaring finds or creates the objects and keeps their ids and the store handle;
 * publishing and reading then go through those ids. Until declaring has reached its end,
 * publishing does nothing and reading yields zeros.
 */
#include "FingerprintDisplayArray.h"

#include "platform/common/ModelMeta.h"
#include "platform/common/ModelUtils.h"

#include <cstdio>

namespace
{
    // The initial value is set just on creation, so declaring again under the same name keeps what
    // the object holds.
    int findOrDeclareFloat(const Model::tStore& iStore, const std::string& iName, float iValue)
    {
        int id = iStore->find(iName.c_str());
        if (id < 0)
        {
            id = iStore->declare(iName.c_str(), Model::kKindFloat);
            iStore->setFloat(id, iValue);
        }
        return id;
    }
}

void cFingerprintDisplayArray::declare(const Model::tStore& iStore, const std::string& iPrefix,
                                       const std::string& iName, int iCount, bool iAudioToGui, float iInitialValue,
                                       bool iPublishConf, bool iDeclareInSets)
{
    fStore = iStore;
    fCount = iCount;
    const std::string name = iPrefix + iName;
    // The set is named by the prefix without its last character: "Main." gives "Main".
    const std::string setName = iPrefix.empty() ? std::string() : iPrefix.substr(0, iPrefix.size() - 1);
    fIndexId = Model::findOrCreateFloat(iStore, name, 0.0f, iAudioToGui);
    if (iDeclareInSets)
        Model::declareParamMeta(iStore, true, setName, name, Model::kNoMetaDefault, true);
    fSizeId = findOrDeclareFloat(iStore, name + ".Size", 0.0f);
    // A second declare would otherwise append its ids after the old ones.
    fElementIds.clear();
    for (int i = 0; i < iCount; ++i)
    {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%d", i);
        fElementIds.push_back(findOrDeclareFloat(iStore, name + suffix, iInitialValue));
        if (iDeclareInSets)
            Model::declareParamMeta(iStore, true, setName, name + suffix, Model::kNoMetaDefault, true);
    }
    if (iPublishConf)
    {
        const std::string confName = name + "Conf";
        int confId = iStore->find(confName.c_str());
        if (confId < 0)
        {
            confId = iStore->declare(confName.c_str(), Model::kKindString);
            iStore->setString(confId, "", 0);
        }
        // The ids are stored as raw 32-bit integers with an explicit byte length, because the data
        // can contain zero bytes. Nine elements give 11 ids, 44 bytes.
        std::vector<int32_t> ids = {fUnset, fSizeId};
        ids.insert(ids.end(), fElementIds.begin(), fElementIds.end());
        iStore->setString(confId, ids.data(), static_cast<int>(ids.size() * sizeof(int32_t)));
    }
    fDeclared = true;
}

void cFingerprintDisplayArray::publish(const cSpectralFingerprint& iFingerprint)
{
    if (!fDeclared)
        return;
    // The smaller of the two counts ends the loop, so neither array is overrun.
    for (size_t i = 0; i < fElementIds.size() && i < static_cast<size_t>(cSpectralFingerprint::kNumValues); ++i)
        fStore->setFloat(fElementIds[i], iFingerprint.fValues[i]);
    fStore->setFloat(fIndexId, fStore->getFloat(fIndexId) + 1.0f);
}

void cFingerprintDisplayArray::read(float (&oValues)[cSpectralFingerprint::kNumValues]) const
{
    for (int i = 0; i < cSpectralFingerprint::kNumValues; ++i)
        oValues[i] = fDeclared && static_cast<size_t>(i) < fElementIds.size()
                         ? fStore->getFloat(fElementIds[static_cast<size_t>(i)])
                         : 0.0f;
}
