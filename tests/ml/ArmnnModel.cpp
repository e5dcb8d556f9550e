// The second runtime over ArmNN's TensorFlow Lite parser and CpuRef backend.

#include "ArmnnModel.h"

#include <armnn/ArmNN.hpp>
#include <armnnTfLiteParser/ITfLiteParser.hpp>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace QVR::Test
{
    namespace
    {
        // One runtime for the process: creating it loads the backends.
        armnn::IRuntime& runtime()
        {
            // A function-local static is built on the first call, and the language makes that safe
            // when several threads arrive together. A failed creation throws and is tried again on
            // the next call.
            static armnn::IRuntimePtr sRuntime = [] {
                armnn::IRuntime::CreationOptions options;
                return armnn::IRuntime::Create(options);
            }();
            return *sRuntime;
        }
        // Held while the runtime is first created by the functions below and while networks are
        // loaded and unloaded.
        std::mutex gRuntimeMutex;
    }

    // The id is filled in by LoadNetwork and names the network in later calls. A binding pairs the
    // layer's id with its tensor's shape and type. The vectors keep the parser's order of names,
    // and the positions used by run and outputBytes refer to that order.
    struct cArmnnModel::cImpl
    {
        armnn::NetworkId fId = 0;
        std::vector<armnn::BindingPointInfo> fInputs, fOutputs;
    };

    bool cArmnnModel::available() { return true; }

    namespace
    {
        // A write to a pipe may take fewer bytes than offered, so the loop moves on by what was
        // taken until nothing is left. A result of zero or below ends it with false.
        bool writeAll(int iFd, const void* iData, size_t iSize)
        {
            const char* at = static_cast<const char*>(iData);
            while (iSize > 0)
            {
                const ssize_t written = ::write(iFd, at, iSize);
                if (written <= 0)
                    return false;
                at += written;
                iSize -= size_t(written);
            }
            return true;
        }

        // Both pipes to their ends at once: the child may fill one while we would wait on the other.
        void readBoth(int iFirst, int iSecond, std::string& oFirst, std::string& oSecond)
        {
            // poll ignores entries with a negative descriptor. Setting one to -1 therefore retires
            // a finished pipe, and the loop ends when both are retired.
            pollfd fds[2] = {{iFirst, POLLIN, 0}, {iSecond, POLLIN, 0}};
            std::string* texts[2] = {&oFirst, &oSecond};
            char buffer[4096];
            while (fds[0].fd >= 0 || fds[1].fd >= 0)
            {
                if (::poll(fds, 2, -1) < 0)
                {
                    if (errno == EINTR)
                        continue;
                    return;
                }
                for (int i = 0; i < 2; ++i)
                {
                    // Tests for any event and not just POLLIN: when the child has closed its end,
                    // poll may report a hang-up alone, and the read must still happen to return 0
                    // and retire the pipe.
                    if (fds[i].fd < 0 || fds[i].revents == 0)
                        continue;
                    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                    if (got > 0)
                        texts[i]->append(buffer, size_t(got));
                    else if (got == 0 || errno != EINTR)
                        fds[i].fd = -1;
                }
            }
        }

        // The child's answer: 'R', the output count and each output's size and bytes; or 'E' and a text.
        void answerInChild(int iFd, const std::vector<uint8_t>& iModel, const std::vector<std::vector<uint8_t>>& iInputs)
        {
            // Failures are turned into an 'E' answer here, so that the parent gets the reason as
            // text and no exception travels up the child's copy of the parent's call stack.
            try
            {
                // The model is built in the child, so a crash while parsing or running it ends
                // this process and not the tests.
                cArmnnModel model(iModel);
                std::vector<std::vector<uint8_t>> outputs(model.outputCount());
                std::vector<const void*> in;
                for (const std::vector<uint8_t>& input : iInputs)
                    in.push_back(input.data());
                std::vector<void*> out;
                for (size_t i = 0; i < outputs.size(); ++i)
                {
                    // Each buffer gets its full size before its address is taken, since a later
                    // resize could move it.
                    outputs[i].resize(model.outputBytes(i));
                    out.push_back(outputs[i].data());
                }
                // Checked before the run to give a clear message; run itself would fail on a
                // missing input with a bare range error and would ignore a surplus one.
                if (in.size() != model.inputCount())
                    throw std::runtime_error("ArmNN sees " + std::to_string(model.inputCount()) + " inputs");
                model.run(in, out);
                // Counts and sizes are raw 64-bit values, which works because both ends are the
                // same program. One output of 4 bytes makes 1 + 8 + 8 + 4 = 21 bytes.
                std::string answer = "R";
                const uint64_t count = outputs.size();
                answer.append(reinterpret_cast<const char*>(&count), sizeof count);
                for (const std::vector<uint8_t>& output : outputs)
                {
                    const uint64_t size = output.size();
                    answer.append(reinterpret_cast<const char*>(&size), sizeof size);
                    answer.append(reinterpret_cast<const char*>(output.data()), output.size());
                }
                writeAll(iFd, answer.data(), answer.size());
            }
            catch (const std::exception& e)
            {
                const std::string answer = std::string("E") + e.what();
                writeAll(iFd, answer.data(), answer.size());
            }
        }
    }

    cArmnnRun cArmnnModel::runOnce(const std::vector<uint8_t>& iModel, const std::vector<std::vector<uint8_t>>& iInputs)
    {
        cArmnnRun run;
        {
            // The child inherits the loaded backends instead of loading them again.
            std::lock_guard<std::mutex> lock(gRuntimeMutex);
            // The lock is released before the fork. Otherwise the child's copy of the mutex would
            // stay locked, and the cArmnnModel constructor there could never take it.
            runtime();
        }
        // Two pipes keep the answer apart from whatever the library prints: the child's standard
        // output and standard error both go to the second one.
        int answer[2], errors[2];
        if (::pipe(answer) != 0 || ::pipe(errors) != 0)
        {
            run.fError = "no pipe for ArmNN's process";
            return run;
        }
        const pid_t child = ::fork();
        if (child == 0)
        {
            ::close(answer[0]);
            ::close(errors[0]);
            ::dup2(errors[1], 2);
            ::dup2(errors[1], 1);
            // The child leaves through _exit, which skips the exit handlers and static destructors
            // it inherited from the parent.
            answerInChild(answer[1], iModel, iInputs);
            ::_exit(0);
        }
        ::close(answer[1]);
        ::close(errors[1]);
        std::string text, printed;
        // The parent's write ends have to be closed by now. While one stayed open, the reads would
        // never see the end of the pipe.
        readBoth(answer[0], errors[0], text, printed);
        ::close(answer[0]);
        ::close(errors[0]);
        // The wait follows the reading, because a child blocked on a full pipe would never end. It
        // also collects the child's exit status, which tells below whether a signal killed it.
        int status = 0;
        ::waitpid(child, &status, 0);
        if (child < 0 || text.empty())
        {
            // An empty answer means the child ended before it could write, for example in a crash.
            // The message adds the signal, if there was one, and the first line printed; without a
            // line break, substr takes the whole text.
            run.fError = "ArmNN's process ended without an answer" +
                         (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : std::string()) +
                         (printed.empty() ? "" : ": " + printed.substr(0, printed.find('\n')));
            return run;
        }
        if (text[0] == 'E')
        {
            run.fError = text.substr(1);
            return run;
        }
        // Starts after the 'R'.
        size_t at = 1;
        // Copies a fixed-size value and steps past it, or returns false and leaves the position
        // alone if too few bytes remain. memcpy is needed because the sizes sit at unaligned
        // positions in the text.
        auto take = [&](void* oData, size_t iSize) {
            if (at + iSize > text.size())
                return false;
            std::memcpy(oData, text.data() + at, iSize);
            at += iSize;
            return true;
        };
        uint64_t count = 0;
        if (!take(&count, sizeof count))
            return run;
        for (uint64_t i = 0; i < count; ++i)
        {
            uint64_t size = 0;
            // A cut-off answer returns early with fRan not set here, though outputs read so far
            // stay in the result.
            if (!take(&size, sizeof size) || at + size > text.size())
                return run;
            run.fOutputs.emplace_back(text.begin() + std::ptrdiff_t(at), text.begin() + std::ptrdiff_t(at + size));
            at += size;
        }
        // Set last, so it marks an answer that was read to its end.
        run.fRan = true;
        return run;
    }

    cArmnnModel::cArmnnModel(const std::vector<uint8_t>& iModel) : fImpl(std::make_unique<cImpl>())
    {
        // Held for the whole construction, as parsing, optimising and loading are meant to run for
        // one model at a time.
        std::lock_guard<std::mutex> lock(gRuntimeMutex);
        try
        {
            armnnTfLiteParser::ITfLiteParserPtr parser = armnnTfLiteParser::ITfLiteParser::Create();
            armnn::INetworkPtr network = parser->CreateNetworkFromBinary(iModel);
            // Subgraph 0 is the model's main graph. The order of the names fixes the positions
            // callers use for inputs and outputs.
            for (const std::string& name : parser->GetSubgraphInputTensorNames(0))
                fImpl->fInputs.push_back(parser->GetNetworkInputBindingInfo(0, name));
            for (const std::string& name : parser->GetSubgraphOutputTensorNames(0))
                fImpl->fOutputs.push_back(parser->GetNetworkOutputBindingInfo(0, name));
            // CpuRef is the sole backend offered, so a layer it cannot handle makes this fail
            // instead of moving to another one.
            armnn::IOptimizedNetworkPtr optimised =
                armnn::Optimize(*network, {armnn::Compute::CpuRef}, runtime().GetDeviceSpec());
            if (!optimised)
                throw std::runtime_error("ArmNN could not optimise the network for CpuRef");
            std::string message;
            armnn::INetworkProperties properties;
            // The optimised network is moved in, so the runtime owns it from here on, and fId
            // receives its number.
            if (runtime().LoadNetwork(fImpl->fId, std::move(optimised), message, properties) != armnn::Status::Success)
                throw std::runtime_error("ArmNN could not load the network: " + message);
        }
        catch (const armnn::Exception& e)
        {
            // Rethrown as a standard type, so callers need no ArmNN header to catch it. The
            // runtime_errors thrown above are not ArmNN exceptions and pass through unchanged.
            throw std::runtime_error(e.what());
        }
    }

    // Runs only for fully constructed objects: if the constructor throws, no unload is attempted
    // for a network that was not loaded.
    cArmnnModel::~cArmnnModel()
    {
        std::lock_guard<std::mutex> lock(gRuntimeMutex);
        runtime().UnloadNetwork(fImpl->fId);
    }

    size_t cArmnnModel::inputCount() const { return fImpl->fInputs.size(); }
    size_t cArmnnModel::outputCount() const { return fImpl->fOutputs.size(); }
    // A position out of range throws std::out_of_range.
    size_t cArmnnModel::outputBytes(size_t iPosition) const { return fImpl->fOutputs.at(iPosition).second.GetNumBytes(); }

    // The pointers follow the order of the parser's names, and each buffer must have the size of
    // its tensor. The tensors wrap the caller's memory, so results are written straight into the
    // output buffers. Too few pointers throw std::out_of_range before anything runs.
    void cArmnnModel::run(const std::vector<const void*>& iInputs, const std::vector<void*>& iOutputs)
    {
        armnn::InputTensors inputs;
        for (size_t i = 0; i < fImpl->fInputs.size(); ++i)
            inputs.emplace_back(fImpl->fInputs[i].first, armnn::ConstTensor(fImpl->fInputs[i].second, iInputs.at(i)));
        armnn::OutputTensors outputs;
        for (size_t i = 0; i < fImpl->fOutputs.size(); ++i)
            outputs.emplace_back(fImpl->fOutputs[i].first, armnn::Tensor(fImpl->fOutputs[i].second, iOutputs.at(i)));
        try
        {
            if (runtime().EnqueueWorkload(fImpl->fId, inputs, outputs) != armnn::Status::Success)
                throw std::runtime_error("ArmNN could not run the network");
        }
        catch (const armnn::Exception& e)
        {
            throw std::runtime_error(e.what());
        }
    }
}
