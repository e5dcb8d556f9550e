#pragma once
// Whether the host's pop-up text editor opens as a temporary window of its own with a modal loop
// (true) or as a child shown in place over the editor (false). The GUI window decides it when it
// is made; the host editor reads it each time it shows the text editor.

#include <atomic>

namespace PlugWrap
{
    inline std::atomic<bool> gPopupTextEditorOpenModalWindow{false};
}
