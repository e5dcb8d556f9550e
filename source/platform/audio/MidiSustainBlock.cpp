/*
 * Rewrites a MIDI stream so that the pedal's effect is contained in the timing of the note-offs.
 * filterMidi sorts events into note-ons, note-offs, pedal moves and all-notes-off, and passes
 * other messages straight on. Its state is kept per note and channel: fStartCount is nonzero while
 * a key is down, and fHeld collects the note-offs withheld by the pedal. Pedal-up releases those
 * whose key is no longer down.
 */
#include "MidiSustainBlock.h"

#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"

namespace Block
{
    cMidiSustainBlock::cMidiSustainBlock(const cBlockConstructArgs& iArgs) : abcMidiFilter(iArgs)
    {
        // Room for a few held note-offs per note and channel, so that ordinary playing does not
        // allocate in filterMidi.
        for (auto& note : fHeld)
            for (auto& channel : note)
                channel.reserve(4);
    }

    void cMidiSustainBlock::flush(uint8_t iNote, int32_t iFrame)
    {
        for (auto& held : fHeld[iNote])
        {
            // Works on a copy because the position is changed; clearing the list afterwards keeps
            // its capacity for the next pedal press.
            for (PlugWrap::cMidiEvent noteOff : held)
            {
                noteOff.fPosition = iFrame;
                fEvents.push_back(noteOff);
            }
            held.clear();
        }
    }

    void cMidiSustainBlock::filterMidi(cMidiBatch& ioInput)
    {
        for (int32_t k = 0; k < ioInput.fCount; ++k)
        {
            const PlugWrap::cMidiEvent& event = ioInput.fEvents[k];
            const uint8_t type = event.fStatus & 0xF0;
            const size_t c = event.fStatus & 0x0F;
            const uint8_t note = event.fData1;
            // Notes and controllers beyond 127 index nothing and pass.
            if (note >= 128 || (type != 0x80 && type != 0x90 && type != 0xB0))
            {
                fEvents.push_back(event);
                continue;
            }
            // A note-on with velocity 0 is a note-off in MIDI and takes the branch below.
            if (type == 0x90 && event.fData2 > 0)
            {
                ++fStartCount[note][c];
                fEvents.push_back(event);
            }
            else if (type == 0x80 || type == 0x90)
            {
                uint8_t& started = fStartCount[note][c];
                // A note-off with no counted start has nothing to sustain and passes at once, even
                // under the pedal.
                if (started == 0)
                    fEvents.push_back(event);
                else if (fPedalDown[c])
                {
                    fHeld[note][c].push_back(event);
                    // One note-off ends all counted starts of the note, so the count goes to 0
                    // rather than down by one.
                    started = 0;
                }
                else
                {
                    // Reached when a note was released and struck again under the pedal and the
                    // pedal then came up: its held note-off stayed back, as the key was down, and
                    // now goes out ahead of this one.
                    if (!fHeld[note][c].empty())
                        flush(note, event.fPosition);
                    started = 0;
                    fEvents.push_back(event);
                }
            }
            else if (note == 64)
            {
                const uint8_t value = event.fData2;
                // Only crossing 64 counts, so a move from 70 to 90 changes nothing.
                if (fLastPedal[c] >= 64 && value < 64)
                {
                    fPedalDown[c] = false;
                    for (size_t n = 0; n < 128; ++n)
                        if (fStartCount[n][c] == 0 && !fHeld[n][c].empty())
                            flush(static_cast<uint8_t>(n), event.fPosition);
                    // The postponed message follows the held note-offs, at the same frame.
                    if (fAllNotesOffDeferred[c])
                    {
                        PlugWrap::cMidiEvent allNotesOff;
                        allNotesOff.fPosition = event.fPosition;
                        allNotesOff.fStatus = static_cast<uint8_t>(0xB0 | c);
                        allNotesOff.fData1 = 123;
                        fEvents.push_back(allNotesOff);
                        fAllNotesOffDeferred[c] = false;
                    }
                }
                else if (fLastPedal[c] < 64 && value >= 64)
                    fPedalDown[c] = true;
                fLastPedal[c] = value;
            }
            else if (note == 123 && fPedalDown[c])
                fAllNotesOffDeferred[c] = true;
            else
                fEvents.push_back(event);
        }
    }

    std::shared_ptr<iBlock>& createMidiSustainBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createMidiSustainBlock");
        oBlock = std::make_shared<cMidiSustainBlock>(iArgs);
        return oBlock;
    }
}
