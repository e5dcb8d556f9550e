// No background drawer yet: paint draws on the message thread.

#include "PaintDrawer.h"

std::unique_ptr<iPaintDrawer> makeBackgroundDrawer(cLuaGGUIWindow&) { return nullptr; }
