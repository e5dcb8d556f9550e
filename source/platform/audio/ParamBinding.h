#pragma once
// How blocks bind their Model parameters: every name is the block's parameter prefix followed by
// a fixed literal; new parameters join the block's set "Set_<prefix without its last character>"
// (and "Set_State") as the construction arguments ask; bindings listen through the binding handle.

#include "BlockInterfaces.h"

#include "platform/common/ModelHandles.h"

#include <string>

namespace Block
{
    // The prefix without its last character ("" for an empty prefix).
    std::string paramSetName(const cBlockConstructArgs& iArgs);

    // The meta text "<full name>.meta" is (re)written on every call, unless the default is -9876.
    int32_t bindParam(Model::cFloatWrap& oWrap, const cBlockConstructArgs& iArgs, const char* iName,
                      float iDefaultValue);
    // A value the block publishes: no set, no meta text.
    int32_t bindOutputParam(Model::cFloatWrap& oWrap, const cBlockConstructArgs& iArgs, const char* iName,
                            float iInitialValue, bool iAudioToGui);
    void bindSmoothedParam(Model::cFloatParam& oParam, const cBlockConstructArgs& iArgs, const char* iName,
                           const std::string& iMetaSpec, bool iAudioToGui);
    // As bindSmoothedParam, never declared in a set.
    void bindUnlistedParam(Model::cFloatParam& oParam, const cBlockConstructArgs& iArgs, const char* iName,
                           const std::string& iMetaSpec, bool iAudioToGui);
    // Bound without listening.
    int32_t bindStringParam(Model::cStringWrap& oWrap, const cBlockConstructArgs& iArgs, const char* iName,
                            const char* iDefaultText, bool iAudioToGui);
}
