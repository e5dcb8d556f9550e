/*
 * Finds or creates a block's parameters in the Model store and binds the block's wraps to them. A
 * full name is the parameter prefix plus a literal. The functions that list parameters in sets
 * look the name up before they create or bind it, because only a parameter that was new is
 * declared there. The others go straight to the find-or-create helpers or to the wrap's own bind.
 */
#include "ParamBinding.h"

#include "platform/common/ModelMeta.h"
#include "platform/common/ModelUtils.h"

namespace Block
{
    std::string paramSetName(const cBlockConstructArgs& iArgs)
    {
        const std::string& prefix = iArgs.fParamPrefix;
        // A prefix of "amp1." gives the set name "amp1"; whatever the last character is, it is
        // dropped unchecked.
        return prefix.empty() ? std::string() : prefix.substr(0, prefix.size() - 1);
    }

    namespace
    {
        void declareInSets(const cBlockConstructArgs& iArgs, const std::string& iFullName, bool iExisted)
        {
            // For a parameter that existed, both flags turn false whatever the arguments ask, so a
            // second block binding the same name does not ask for it to be listed again.
            Model::declareParamMeta(iArgs.fModel, iArgs.fDeclareInSet && !iExisted, paramSetName(iArgs), iFullName,
                                    Model::kNoMetaDefault, iArgs.fDeclareInState && !iExisted);
        }
    }

    int32_t bindParam(Model::cFloatWrap& oWrap, const cBlockConstructArgs& iArgs, const char* iName,
                      float iDefaultValue)
    {
        const Model::tStore& store = iArgs.fModel;
        const std::string fullName = iArgs.fParamPrefix + iName;
        int32_t id = store->find(fullName.c_str());
        // Taken before the declare below, which would make every parameter look old to
        // declareInSets.
        const bool existed = id != -1;
        if (!existed)
        {
            id = store->declare(fullName.c_str(), Model::kKindFloat);
            // Only a new parameter gets the default; one that is already there keeps its current
            // value.
            store->setFloat(id, iDefaultValue);
        }
        oWrap.bind(store, id, iArgs.fBindingHandle);
        declareInSets(iArgs, fullName, existed);
        if (iDefaultValue != Model::kNoMetaDefault)
        {
            // Rewritten also when it exists: the block's own default is the one that counts.
            const std::string spec = Model::makeMetaSpec(iDefaultValue, 24, 0.0f, 1.0f, 0.5f, nullptr);
            const std::string metaName = fullName + ".meta";
            const int metaId = store->find(metaName.c_str());
            if (metaId == -1)
                Model::findOrCreateString(store, metaName, spec, false);
            else
                store->setString(metaId, spec.c_str(), -1);
        }
        return id;
    }

    int32_t bindOutputParam(Model::cFloatWrap& oWrap, const cBlockConstructArgs& iArgs, const char* iName,
                            float iInitialValue, bool iAudioToGui)
    {
        const int32_t id =
            Model::findOrCreateFloat(iArgs.fModel, iArgs.fParamPrefix + iName, iInitialValue, iAudioToGui);
        oWrap.bind(iArgs.fModel, id, iArgs.fBindingHandle);
        return id;
    }

    void bindSmoothedParam(Model::cFloatParam& oParam, const cBlockConstructArgs& iArgs, const char* iName,
                           const std::string& iMetaSpec, bool iAudioToGui)
    {
        const std::string fullName = iArgs.fParamPrefix + iName;
        // Has to come before the bind: a parameter the bind itself creates would otherwise count
        // as existing and miss its sets.
        const bool existed = iArgs.fModel->find(fullName.c_str()) != -1;
        bindUnlistedParam(oParam, iArgs, iName, iMetaSpec, iAudioToGui);
        declareInSets(iArgs, fullName, existed);
    }

    void bindUnlistedParam(Model::cFloatParam& oParam, const cBlockConstructArgs& iArgs, const char* iName,
                           const std::string& iMetaSpec, bool iAudioToGui)
    {
        const std::string fullName = iArgs.fParamPrefix + iName;
        oParam.bind(iArgs.fModel, fullName.c_str(), -1, iArgs.fBindingHandle, iMetaSpec.c_str(), false, iAudioToGui);
    }

    int32_t bindStringParam(Model::cStringWrap& oWrap, const cBlockConstructArgs& iArgs, const char* iName,
                            const char* iDefaultText, bool iAudioToGui)
    {
        // A null default text becomes "", since a std::string must not be built from a null
        // pointer.
        const int32_t id = Model::findOrCreateString(iArgs.fModel, iArgs.fParamPrefix + iName,
                                                     iDefaultText != nullptr ? iDefaultText : "", iAudioToGui);
        oWrap.bind(iArgs.fModel, id);
        return id;
    }
}
