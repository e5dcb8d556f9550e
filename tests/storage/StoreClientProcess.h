#pragma once
// Runs the store client (StoreClient.cpp) as a process of its own on a store and waits for it.

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace StorageTest
{
    // The client's output: "done" when every operation went through, else "failed: <what>".
    inline std::string runStoreClient(const std::string& iDatabaseFile, const std::vector<std::string>& iOperations)
    {
        juce::StringArray arguments{STORE_CLIENT, iDatabaseFile.c_str()};
        for (const std::string& word : iOperations)
            arguments.add(word.c_str());
        juce::ChildProcess child;
        if (!child.start(arguments, juce::ChildProcess::wantStdOut))
            return "failed: the client did not start";
        const std::string output = child.readAllProcessOutput().trimEnd().toStdString();
        child.waitForProcessToFinish(60000);
        return output;
    }
}
