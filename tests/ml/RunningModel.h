#pragma once
// A model file our interpreter runs with a reporter of its own, for the tests that read what an
// invoke reported: its inputs set (resized and allocated again when their shapes change) and its
// results read back.

#include "CollectingReporter.h"
#include "tavrin/inference/interpreter/Interpreter.h"
#include "tavrin/inference/model/ModelWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace QVR::Test
{
    inline std::vector<float> floatsOf(const Inference::cTensor& iTensor)
    {
        return {iTensor.floatData(), iTensor.floatData() + iTensor.elements()};
    }

    // A model our interpreter loads with its own reporter, so that run-time reports can be read.
    struct cRunning
    {
        cCollectingReporter fReporter;
        std::unique_ptr<Inference::cModelGraph> fGraph;
        std::unique_ptr<Inference::cInterpreter> fInterpreter;

        explicit cRunning(Inference::cModelWriter& ioWriter)
        {
            const std::vector<uint8_t> bytes = ioWriter.finish();
            fGraph = Inference::cModelGraph::buildFromBuffer(bytes.data(), bytes.size(), fReporter);
            static const Inference::cBuiltinOpResolver sResolver;
            EXPECT_TRUE(fGraph &&
                        Inference::cInterpreterBuilder(*fGraph, sResolver, fReporter).build(fInterpreter) ==
                            Inference::eStatus::Ok &&
                        fInterpreter->allocateTensors() == Inference::eStatus::Ok)
                << fReporter.fText;
        }

        template <typename T>
        void set(size_t iInput, const std::vector<int32_t>& iDims, const std::vector<T>& iValues)
        {
            if (fInterpreter->input(iInput)->fDims != iDims)
            {
                ASSERT_EQ(fInterpreter->resizeInputTensor(iInput, iDims), Inference::eStatus::Ok);
                ASSERT_EQ(fInterpreter->allocateTensors(), Inference::eStatus::Ok) << fReporter.fText;
            }
            Inference::cTensor& input = *fInterpreter->input(iInput);
            ASSERT_EQ(input.bytes(), iValues.size() * sizeof(T));
            std::memcpy(input.rawData(), iValues.data(), input.bytes());
        }

        template <typename T>
        std::vector<T> result(size_t iOutput)
        {
            const Inference::cTensor& out = *fInterpreter->output(iOutput);
            const T* values = out.data<T>();
            return values ? std::vector<T>(values, values + out.elements()) : std::vector<T>();
        }
        const std::vector<int32_t>& dims(size_t iOutput) { return fInterpreter->output(iOutput)->fDims; }
    };

    // A model that may be refused: load() answers whether it loaded, with the reports in fReporter.
    struct cLoadingModel
    {
        cCollectingReporter fReporter;
        std::vector<uint8_t> fBytes;
        std::unique_ptr<Inference::cModelGraph> fGraph;
        std::unique_ptr<Inference::cInterpreter> fInterpreter;

        bool load(const std::vector<uint8_t>& iBytes)
        {
            fBytes = iBytes;
            fGraph = Inference::cModelGraph::buildFromBuffer(fBytes.data(), fBytes.size(), fReporter);
            return fGraph &&
                   Inference::cInterpreterBuilder(*fGraph, Inference::cBuiltinOpResolver(), fReporter).build(fInterpreter) ==
                       Inference::eStatus::Ok &&
                   fInterpreter->allocateTensors() == Inference::eStatus::Ok;
        }
        Inference::cTensor& in(size_t i) { return *fInterpreter->input(i); }
        Inference::cTensor& out(size_t i) { return *fInterpreter->output(i); }
    };
}
