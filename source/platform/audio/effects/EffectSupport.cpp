#include "EffectSupport.h"

#include "platform/audio/ParamBinding.h"
#include "platform/common/ModelMeta.h"

namespace Block
{
    namespace
    {
        // The position in 0..1 that the meta text's scale maps to its default, found by bisection (not
        // every scale type has an inverse); the default itself when the range does not hold it.
        float rawPositionOfDefault(const std::string& iMetaSpec)
        {
            Model::cMetaData meta;
            Model::parseMetaSpec(iMetaSpec, meta, false);
            const float target = meta.fDefault;
            float low = 0.0f;
            float high = 1.0f;
            const bool rising = meta.scale(high) >= meta.scale(low);
            const float bottom = rising ? meta.scale(low) : meta.scale(high);
            const float top = rising ? meta.scale(high) : meta.scale(low);
            if (!(target >= bottom && target <= top))
                return target;
            for (int i = 0; i < 40; ++i)
            {
                const float middle = 0.5f * (low + high);
                if ((meta.scale(middle) < target) == rising)
                    low = middle;
                else
                    high = middle;
            }
            return 0.5f * (low + high);
        }
    }

    void bindScaledDefaultParam(Model::cFloatParam& oParam, const cBlockConstructArgs& iArgs, const char* iName,
                                const std::string& iMetaSpec)
    {
        const Model::tStore& store = iArgs.fModel;
        const std::string fullName = iArgs.fParamPrefix + iName;
        if (store->find(fullName.c_str()) == -1)
        {
            const int id = store->declare(fullName.c_str(), Model::kKindFloat);
            store->setFloat(id, rawPositionOfDefault(iMetaSpec));
            // Declared here, it still joins the block's sets as a new parameter.
            bindUnlistedParam(oParam, iArgs, iName, iMetaSpec, false);
            Model::declareParamMeta(store, iArgs.fDeclareInSet, paramSetName(iArgs), fullName, Model::kNoMetaDefault,
                                    iArgs.fDeclareInState);
            return;
        }
        bindSmoothedParam(oParam, iArgs, iName, iMetaSpec, false);
    }
}
