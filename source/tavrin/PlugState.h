#pragma once
// The engine's saved state as text: the members of one parameter set, by Model object name, with
// string values unchanged and float values printed with "%.9g" (exact for every finite float).

#include "platform/PlugWrap/JUCE/PlugWrapTypes.h"

#include <memory>
#include <string>

namespace Model
{
    class iStore;
}
class iTavrinGlobals;

// Adds or replaces the entry of every member of the set object iSetName ("Set_State" for the plug-in
// state); entries with other keys stay. A missing set throws "No such model param: <name>".
void getPlugState(const std::shared_ptr<Model::iStore>& iStore, PlugWrap::tPlugState& ioState,
                  const std::string& iSetName);

// Writes the map back into the members of the set when it comes from this product (or one listed in
// "StateCompatibleProducts") at a version not below "StateMinSupportedVersion"; a map without
// "StateProductName" is refused. Members missing from the map get their defaults, entries the set
// does not know are listed in "UnrecognizedStateParams", and "SetStateCounter" counts the accepted
// restores. A refusal writes only "StateIncompatibleReason" and returns false. iGlobals (may be null)
// answers whether "Settings/dont_deprecate_state.txt" of domain "user" switches the version check off.
bool setPlugState(const std::shared_ptr<Model::iStore>& iStore, iTavrinGlobals* iGlobals,
                  const PlugWrap::tPlugState& iState, const std::string& iSetName);
