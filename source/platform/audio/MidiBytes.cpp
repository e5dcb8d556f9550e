/*
 * Filters a vector of MIDI events in one pass, masking the kept ones as the predicate visits them
 * and preserving their order.
 */
#include "MidiBytes.h"

#include <algorithm>

namespace Block
{
    size_t sanitizeMidiEvents(std::vector<PlugWrap::cMidiEvent>& ioEvents)
    {
        const auto kept = std::remove_if(ioEvents.begin(), ioEvents.end(),
                                         [](PlugWrap::cMidiEvent& ioEvent) { return !sanitizeMidiEvent(ioEvent); });
        // Counted before the erase, which invalidates kept.
        const size_t removed = static_cast<size_t>(ioEvents.end() - kept);
        ioEvents.erase(kept, ioEvents.end());
        return removed;
    }
}
