#pragma once
// An error reporter that keeps what the model reader and the interpreter report, for the tests that
// check the reasons a model is refused.

#include "tavrin/inference/model/ModelGraph.h"

#include <string>

namespace QVR::Test
{
    class cCollectingReporter : public Inference::iErrorReporter
    {
    public:
        // The reports one after another, "; " between them.
        void report(const std::string& iMessage) override { fText += (fText.empty() ? "" : "; ") + iMessage; }

        std::string fText;
    };
}
