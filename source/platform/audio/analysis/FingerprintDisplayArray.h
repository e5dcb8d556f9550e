#pragma once
// A fingerprint shown in the Model: nine float objects "<name>_0" .. "<name>_8" (numbered from 0),
// an index object "<name>" that counts publications, a ".Size" object and the id list
// "<name>Conf" for readers that bind by id. Written on the render thread.

#include "SpectralAnalyzer.h"

#include "platform/common/Model.h"

#include <cstdint>
#include <string>
#include <vector>

class cFingerprintDisplayArray
{
public:
    // With iDeclareInSets the index and element objects join the prefix's parameter set and the
    // state set, so the values travel with the plug-in state.
    void declare(const Model::tStore& iStore, const std::string& iPrefix, const std::string& iName, int iCount,
                 bool iAudioToGui, float iInitialValue, bool iPublishConf, bool iDeclareInSets);
    // Writes the values, then the index object plus one (a change readers can wait for).
    void publish(const cSpectralFingerprint& iFingerprint);
    // The element values as they are in the Model now (zeros beyond the count).
    void read(float (&oValues)[cSpectralFingerprint::kNumValues]) const;

    int getIndexId() const { return fIndexId; }
    int getSizeId() const { return fSizeId; }
    const std::vector<int32_t>& getElementIds() const { return fElementIds; }
    bool isDeclared() const { return fDeclared; }

private:
    int32_t fCount = 0;
    int32_t fUnset = -1;  // first entry of the Conf list: there is no ".SizeMax" object
    int fSizeId = -1;
    int fIndexId = -1;
    bool fDeclared = false;
    std::vector<int32_t> fElementIds;
    Model::tStore fStore;
};
