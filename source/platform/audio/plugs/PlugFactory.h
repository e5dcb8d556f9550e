#pragma once
// The plug factory: the 22 type names of the plug column of plug-chain tables.

#include "AEPlug.h"

#include <memory>
#include <string>
#include <vector>

// A new, unprepared plug of the named type (exact, case-sensitive). Empty for a name outside the
// vocabulary, and for a name of the vocabulary whose plug is not built into this program yet.
std::shared_ptr<iAEPlug> createAEPlug(const std::string& iName);

// The 22 type names in table order.
const std::vector<std::string>& plugTypeNames();
