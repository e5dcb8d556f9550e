#pragma once
// The Model debug dump: "Settings/model_debug.txt" of the domain "user", one line
// "<name>,<value>\n" per object in id order, each value cut to 127 bytes with its line feeds
// removed. Values of objects that hold secrets (Model::isSecretObjectName) are written as a
// placeholder.

#include <memory>
#include <vector>

class iTavrinGlobals;
namespace Model
{
    class iStore;
}

extern const char* const kModelDebugDumpPath;  // "Settings/model_debug.txt"

// An empty store writes nothing unless iForce. oIds, when given, receives the ids in line order.
// A failing save is shown with an alert and does not leave the call.
void writeModelDebugDump(iTavrinGlobals& iServices, const std::shared_ptr<Model::iStore>& iStore, bool iForce,
                         std::vector<int>* oIds);
