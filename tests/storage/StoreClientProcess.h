#pragma once
// Runs the store client (StoreClient.cpp) as a process of its own on a store and waits for it, a
// bounded time.

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace StorageTest
{
    // The client's output: "done" when every operation went through, else "failed: <what>", after
    // the log lines it wrote (errors only).
    inline std::string runStoreClient(const std::string& iDatabaseFile, const std::vector<std::string>& iOperations)
    {
        juce::StringArray arguments{STORE_CLIENT, iDatabaseFile.c_str()};
        for (const std::string& word : iOperations)
            arguments.add(word.c_str());
        juce::ChildProcess child;
        if (!child.start(arguments, juce::ChildProcess::wantStdOut))
            return "failed: the client did not start";
        // A client that hangs (on a FIFO, say) fails the test instead of holding it; its few lines
        // fit in the pipe meanwhile.
        if (!child.waitForProcessToFinish(120000))
        {
            child.kill();
            return "failed: the client did not finish within 120 s";
        }
        return child.readAllProcessOutput().trimEnd().toStdString();
    }
}
