// The Standard MIDI File reader's fuzz body (see SmfReaderFuzzBody.h).

#include "SmfReaderFuzzBody.h"

#include "tavrin/TavrinMIDIUtils/MidiFile.h"
#include "tavrin/TavrinMIDIUtils/SequencerData.h"

#include <string>
#include <vector>

namespace QVR::Test
{
    // Reads the input as a binary file and, when that succeeds, sends the result through writing,
    // rereading, pattern conversion, beat analysis and track merging; the same bytes then go to
    // the hex reader, whatever the first reading gave.
    void runSmfReaderFuzzInput(const uint8_t* iData, size_t iSize)
    {
        cMidiFile file;
        const int result = midiFileFromBytes(iData, iSize, file);
        if (result != cMidiFile::kReadOk && result != cMidiFile::kReadFormatError)
            __builtin_trap();
        if (result == cMidiFile::kReadOk)
        {
            // What was read writes back to a file that reads without error.
            const std::vector<uint8_t> bytes = midiFileToBytes(file);
            cMidiFile again;
            if (midiFileFromBytes(bytes.data(), bytes.size(), again) != cMidiFile::kReadOk)
                __builtin_trap();
            cMidiPlayerData data;
            again.toMidiPlayerData(data);
            cBeatAnalysis analysis;
            analyzeBeat(analysis, again, 16, 2);
            again.mergeTracks(0xFFFF, true);
        }
        // The size is passed along, so NUL bytes reach the hex reader instead of ending the text.
        // Either outcome of that reading is accepted.
        const std::string text(reinterpret_cast<const char*>(iData), iSize);
        cMidiFile fromText;
        midiFileFromHex(text, fromText);
    }
}
