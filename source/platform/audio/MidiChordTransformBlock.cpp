/*
 * Turns notes on the main input into notes of a chord held on a second port. Each filterMidi call
 * first reads the chord port into per-note counts and an arrival-ordered list, lets recognise set
 * root and pitch classes once the keys have settled, then sends each main event through the mode
 * of its channel. The arpeggiating modes read the counts and the list, so they follow the chord
 * keys at once, while chord mode uses the recognised root and set. After publish, the next
 * chord-mode note-on moves held notes to the new chord.
 */
#include "MidiChordTransformBlock.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <cmath>

namespace Block
{
    namespace
    {
        // Converting a float outside the integer range is undefined, so large values become 0, and
        // so does NaN, which fails the comparison. 3.9 gives 3.
        int32_t truncatedOrZero(float iValue) { return std::fabs(iValue) < 1.0e9f ? static_cast<int32_t>(iValue) : 0; }
    }

    cMidiChordTransformBlock::cMidiChordTransformBlock(const cBlockConstructArgs& iArgs)
        : abcMidiFilter(iArgs), abcModelSyncedParameters(iArgs)
    {
        // -1 means that no single chord note is waiting for its note-off on the channel.
        fLastSingleNote.fill(-1);
        for (auto& note : fOutputNote)
            note.fill(kNone);
        for (auto& note : fOwner)
            note.fill(kNone);
        fGlobalTimeId = Model::findOrCreateFloat(fModel, "GlobalTime", 0.0f, false);
        fChordFeedbackId = Model::findOrCreateFloat(fModel, iArgs.fParamPrefix + "ChordAndBassFeedback", 0.0f, false);
        fBassFeedbackId = Model::findOrCreateFloat(fModel, iArgs.fParamPrefix + "BassFeedback", 0.0f, false);
        fPortManager->registerPort(&fChordSlot, "inMidiChord", 1, 0);

        fNumParameters = 1;
        bindParameters(iArgs.fDeclareInSet, iArgs.fDeclareInState);
        bindParameterArray(iArgs.fDeclareInSet, iArgs.fDeclareInState, fModes.data(), "Mode_%d", 16, 8.0f);
        bindParameterArray(iArgs.fDeclareInSet, iArgs.fDeclareInState, fOctaves.data(), "NumOctaves_%d", 16, 1.0f);
        bindParameterArray(iArgs.fDeclareInSet, iArgs.fDeclareInState, fSingleNoteRepeat.data(),
                           "SingleNoteRepeat_%d", 16, 1.0f);
    }

    cMidiChordTransformBlock::~cMidiChordTransformBlock() = default;

    void cMidiChordTransformBlock::prepare(float iSampleRate)
    {
        abcMidiFilter::prepare(iSampleRate);
        fSampleRate = iSampleRate;
        // Room for 127 entries lets handleChordEvents add that many without allocating.
        fChordList.reserve(127);
    }

    // A null pointer means that the caller does not want that item. The old value is read out
    // before the new one is stored, so one call can do both.
    void cMidiChordTransformBlock::accessParameter(int32_t iIndex, const char** oName, void* oValue,
                                                   const void* iValue, int32_t* oKind, float* oDefault)
    {
        if (iIndex != 0)
            return;
        if (oName != nullptr)
            *oName = "ChordReleaseTime";
        if (oKind != nullptr)
            *oKind = kKindFloat;
        if (oDefault != nullptr)
            *oDefault = 0.0f;
        if (oValue != nullptr)
            *static_cast<float*>(oValue) = fReleaseTime;
        if (iValue != nullptr)
            fReleaseTime = *static_cast<const float*>(iValue);
    }

    // Mixes the bits of a step number with wrapping unsigned arithmetic. It keeps no state: the
    // same step gives the same result, so the sequence of mode 3 repeats when fStep starts again
    // from 0.
    uint32_t cMidiChordTransformBlock::hash(uint32_t iValue)
    {
        uint32_t a = iValue;
        a = (a + 0x7ED55D16u) + (a << 12);
        a = (a ^ 0xC761C23Cu) ^ (a >> 19);
        a = (a + 0x165667B1u) + (a << 5);
        a = (a + 0xD3A2646Cu) ^ (a << 9);
        a = (a + 0xFD7046C5u) + (a << 3);
        a = (a ^ 0xB55A4F09u) ^ (a >> 16);
        return a;
    }

    int32_t cMidiChordTransformBlock::modeOf(uint8_t iChannel) const { return truncatedOrZero(fModes[iChannel]); }

    int32_t cMidiChordTransformBlock::octavesOf(uint8_t iChannel) const
    {
        // The arithmetic divides by the octave count.
        return std::max(1, truncatedOrZero(fOctaves[iChannel]));
    }

    void cMidiChordTransformBlock::append(int32_t iFrame, uint8_t iStatus, uint8_t iData1, uint8_t iData2)
    {
        PlugWrap::cMidiEvent event;
        event.fPosition = iFrame;
        event.fStatus = iStatus;
        event.fData1 = iData1;
        event.fData2 = iData2;
        fEvents.push_back(event);
    }

    // Updates the held chord from one batch and hands back its first note event, on or off. That
    // pointer refers into the batch, so it must not be kept longer than the batch.
    void cMidiChordTransformBlock::handleChordEvents(const cMidiBatch& iChord, bool& oSeen,
                                                     const PlugWrap::cMidiEvent*& oFirst)
    {
        const float now = fModel->getFloat(fGlobalTimeId);
        for (int32_t k = 0; k < iChord.fCount; ++k)
        {
            const PlugWrap::cMidiEvent& event = iChord.fEvents[k];
            const uint8_t type = event.fStatus & 0xF0;
            // The count table has 128 entries, so a note number above 127 must not get through.
            const bool note = (type == 0x80 || type == 0x90) && event.fData1 < 128;
            if (note && type == 0x90 && event.fData2 > 0)
            {
                ++fChordCounts[event.fData1];
                // The last note-on of the block wins; chordMode places its revoicing at this
                // frame.
                fChordOnFrame = event.fPosition;
                fRecognitionPending = true;
                fLastChordOn = now;
                ++fChordHeld;
                fReleased = false;
                fChordList.push_back(event.fData1);
            }
            else if (note)
            {
                --fChordCounts[event.fData1];
                --fChordHeld;
                // Starts the release wait that filterMidi checks. A new chord note-on cancels it.
                fReleased = fChordHeld == 0;
                fLastChordOff = now;
                fChordList.erase(std::remove(fChordList.begin(), fChordList.end(), event.fData1), fChordList.end());
            }
            else
            {
                // Controller 1 on the chord port scales the velocity of chord-mode notes.
                if (type == 0xB0 && event.fData1 == 1)
                    fModulation = static_cast<float>(event.fData2) / 127.0f;
                continue;
            }
            if (!oSeen)
                oFirst = &event;
            oSeen = true;
        }
    }

    // Derives root and pitch-class set from the held keys, scanning upwards so that the first key
    // found is the bass. The root is the bass pitch class plus 1, since 0 stands for no chord.
    void cMidiChordTransformBlock::recognise(float iNow)
    {
        int32_t bass = -1;
        int32_t second = -1;
        int32_t k = 0;
        std::array<bool, 12> set{};
        for (int32_t note = 0; note < 128; ++note)
        {
            if (fChordCounts[static_cast<size_t>(note)] == 0)
                continue;
            ++k;
            if (bass < 0)
            {
                bass = note;
                continue;
            }
            if (second < 0)
                second = note;
            set[static_cast<size_t>(note % 12)] = true;
        }
        // Cleared before the early returns, so an empty or unchanged chord does not bring
        // recognition back in each call.
        fRecognitionPending = false;
        if (k < 1)
            return;
        // A bass far below the rest of a larger chord stands apart from it.
        if (!(k > 2 && second - bass > 9))
            set[static_cast<size_t>(bass % 12)] = true;
        const uint8_t root = static_cast<uint8_t>(bass % 12 + 1);
        // The same chord struck again changes nothing, so held notes keep sounding without a new
        // voicing.
        if (set == fChordSet && root == fRoot)
            return;
        fChordSet = set;
        fRoot = root;
        // Time passed since the settle time ran out, in frames and limited to 0..64. At 48000 Hz,
        // 0.001 s gives about 48.
        const float frames = (iNow - fLastChordOn - kSettleTime) * fSampleRate;
        publish(std::max(0, std::min(64, truncatedOrZero(frames))));
    }

    // Announces a chord change, or the loss of the chord when fRoot is 0. Sustain is lifted on
    // chord-mode channels so that notes of the old chord can die away; chordMode puts it back when
    // it revoices.
    void cMidiChordTransformBlock::publish(int32_t iFrame)
    {
        for (uint8_t c = 0; c < 16; ++c)
            if (fModes[c] == 6.0f && fSustainIn[c] >= 64)
            {
                fSustainOut[c] = 0;
                append(iFrame, static_cast<uint8_t>(0xB0 | c), 64, 0);
            }
        int32_t bits = 0;
        for (int32_t p = 0; p < 12; ++p)
            if (fChordSet[static_cast<size_t>(p)])
                bits += 1 << p;
        // Root and set share one number: root 1 with pitch classes 0, 4 and 7 gives 65536 + 145 =
        // 65681. The largest value, 790527, is still exact in a float.
        fModel->setFloat(fChordFeedbackId, static_cast<float>(fRoot * 65536 + bits));
        fModel->setFloat(fBassFeedbackId, static_cast<float>(fRoot));
        fRevoicePending = true;
    }

    // The chord port is handled before the main input, so main notes of this block already meet
    // the chord keys of the same block.
    void cMidiChordTransformBlock::filterMidi(cMidiBatch& ioInput)
    {
        cMidiBatch chord;
        chord.fStamp = ioInput.fStamp;
        if (fChordInput.fActive && fChordInput.fFrom != nullptr)
        {
            fChordInput.fFrom->processMidi(fChordInput.fFromPort, chord);
            fChordInput.fActive = false;
        }
        deliverNotifications();

        // Frame positions count within a block, so a position from an earlier one must not
        // survive.
        fChordOnFrame = 0;
        bool seen = false;
        const PlugWrap::cMidiEvent* first = nullptr;
        handleChordEvents(chord, seen, first);
        const float now = fModel->getFloat(fGlobalTimeId);
        // Waiting for the settle time keeps a chord whose keys land slightly apart from being
        // recognised in pieces. If all keys are up again, recognise finds no note and merely drops
        // the request.
        if (fRecognitionPending && (now - fLastChordOn > kSettleTime || fChordHeld == 0))
            recognise(now);
        // The chord outlives its keys by the release time. Clearing fReleased afterwards makes
        // this happen once per release.
        if (fReleased && now - fLastChordOff > fReleaseTime)
        {
            fChordSet.fill(false);
            fRoot = 0;
            publish(0);
            fReleased = false;
        }

        const size_t n = fChordList.size();
        // With SingleNoteRepeat at 0, a lone chord key is passed on directly, not repeated by the
        // main input. fLastSingleNote remembers it for the note-off that arpeggiate sends when it
        // takes over.
        if (n < 2 && seen && first != nullptr)
            for (uint8_t c = 0; c < 16; ++c)
            {
                const int32_t mode = modeOf(c);
                if (mode < 0 || mode > 5 || fSingleNoteRepeat[c] != 0.0f)
                    continue;
                fLastSingleNote[c] = fChordList.empty() ? -1 : first->fData1;
                fEvents.push_back(*first);
            }

        for (int32_t k = 0; k < ioInput.fCount; ++k)
        {
            const PlugWrap::cMidiEvent& event = ioInput.fEvents[k];
            const uint8_t c = event.fStatus & 0x0F;
            const int32_t mode = modeOf(c);
            // Mode 7 drops the events of its channel. Mode 8, the default, passes them unchanged.
            if (mode == 7)
                continue;
            if (mode == 8)
                fEvents.push_back(event);
            else if (mode == 6)
                chordMode(event, c);
            else
                arpeggiate(event, c, mode);
        }
    }

    // Main notes act as triggers: each note-on plays one chord note with the trigger's velocity,
    // and its note-off ends that same note. Other kinds of event are dropped.
    void cMidiChordTransformBlock::arpeggiate(const PlugWrap::cMidiEvent& iEvent, uint8_t iChannel, int32_t iMode)
    {
        const uint8_t type = iEvent.fStatus & 0xF0;
        const uint8_t note = iEvent.fData1;
        // Note tables have 128 entries.
        if ((type == 0x80 || type == 0x90) && note >= 128)
            return;
        const bool singleRepeatOff = fSingleNoteRepeat[iChannel] == 0.0f;
        const int32_t n = static_cast<int32_t>(fChordList.size());
        const bool trigger = type == 0x90 && iEvent.fData2 > 0 && !(singleRepeatOff && n <= 1);
        const uint8_t noteOffStatus = static_cast<uint8_t>(0x80 | iChannel);
        // Remembered per input note, so the note-off finds the right output even if the chord has
        // changed since. Entry 0 only keeps the reference valid for events that are not notes,
        // which never use it.
        uint8_t& sounding = fOutputNote[note < 128 ? note : 0][iChannel];
        if (!trigger)
        {
            const bool noteOff = type == 0x80 || (type == 0x90 && iEvent.fData2 == 0);
            if (noteOff && sounding != kNone)
            {
                append(iEvent.fPosition, noteOffStatus, sounding, 64);
                sounding = kNone;
            }
            return;
        }
        if (singleRepeatOff && fLastSingleNote[iChannel] != -1)
        {
            append(iEvent.fPosition, noteOffStatus, static_cast<uint8_t>(fLastSingleNote[iChannel]), 64);
            fLastSingleNote[iChannel] = -1;
        }
        // Without chord keys the pattern goes back to its start, ready for the next chord.
        if (n == 0)
        {
            fStep[iChannel] = 0;
            return;
        }
        const int32_t octaves = octavesOf(iChannel);
        const int32_t s = fStep[iChannel];
        // The step counts through the chord and then through the octaves: with n = 3 and 2
        // octaves, step 5 gives index 2 in octave 1.
        int32_t index = s % n;
        int32_t octave = (s / n) % octaves;
        int32_t next = s;
        switch (iMode)
        {
        case 0:
        case 4: next = (s + 1) % (octaves * n); break;
        case 1:
        {
            // Up and down without repeating the end notes. With n = 3 and 2 octaves, length is 6
            // and period 10; step 6 gives index 1 in octave 1, one place below the top. The lower
            // limit of 1 avoids a division by zero for a single note.
            const int32_t length = octaves * n;
            const int32_t period = std::max(2 * length - 2, 1);
            const int32_t r = s % period;
            if (r >= length)
            {
                index = (period - r) % n;
                octave = 2 * octaves - (r + 1) / n - 1;
            }
            next = (r + 1) % period;
            break;
        }
        case 2:
            // Mirrors the upward position, so step 0 is the highest note of the top octave.
            index = n - index - 1;
            octave = octaves - octave - 1;
            next = (s + 1) % (octaves * n);
            break;
        case 3:
        {
            // One hash value supplies both choices: the remainder picks the note and the quotient
            // the octave.
            const uint32_t h = hash(static_cast<uint32_t>(s)) & 0x7FFFFFFFu;
            index = static_cast<int32_t>(h % static_cast<uint32_t>(n));
            octave = static_cast<int32_t>((h / static_cast<uint32_t>(n)) % static_cast<uint32_t>(octaves));
            next = s + 1;
            break;
        }
        case 5:
            // The trigger's own pitch chooses, and the step stays put. Note 64 with n = 3 and 2
            // octaves gives index 1 in octave 1.
            index = note % n;
            octave = (note / n) % octaves;
            break;
        default: break;
        }

        int32_t base = -1;
        // Mode 4 follows the order in which the chord keys were pressed; the other modes count
        // upwards by pitch.
        if (iMode == 4)
            base = fChordList[static_cast<size_t>(index)];
        else
        {
            // The chord list may hold a note twice: the index runs over the distinct held notes.
            int32_t distinct = 0;
            for (uint8_t count : fChordCounts)
                distinct += count != 0 ? 1 : 0;
            if (distinct == 0)
                return;
            // With the list 60, 60, 64, index 2 wraps to 0 among the two distinct notes and picks
            // 60.
            int32_t wanted = index % distinct;
            for (int32_t candidate = 0; candidate < 128 && base < 0; ++candidate)
                if (fChordCounts[static_cast<size_t>(candidate)] != 0 && wanted-- == 0)
                    base = candidate;
        }
        const uint8_t out = static_cast<uint8_t>(std::min(base + 12 * octave, 127));
        // A second note-on without a note-off between would otherwise overwrite the record and
        // leave the first output hanging.
        if (sounding != kNone)
            append(iEvent.fPosition, noteOffStatus, sounding, 64);
        sounding = out;
        append(iEvent.fPosition, static_cast<uint8_t>(0x90 | iChannel), out, iEvent.fData2);
        fStep[iChannel] = next;
    }

    // Below note 50 just the root fits, which keeps the low range free of other chord tones. From
    // 50 up, the whole set fits.
    bool cMidiChordTransformBlock::fits(int32_t iNote) const
    {
        const int32_t pitchClass = iNote % 12;
        if (iNote < 50)
            return pitchClass == fRoot - 1;
        return fChordSet[static_cast<size_t>(pitchClass)];
    }

    // Searches outwards up to 11 semitones, trying below before above. For the set {0, 4, 7},
    // input 62 gives 60, although 64 is equally near. Notes already owned on the channel are
    // skipped, so two inputs never share an output; -1 means no chord or no free note.
    int32_t cMidiChordTransformBlock::nearestFreeFitting(int32_t iNote, uint8_t iChannel) const
    {
        if (fRoot == 0)
            return -1;
        for (int32_t step = 0; step <= 11; ++step)
            for (int32_t candidate : {iNote - step, iNote + step})
                if (candidate >= 0 && candidate <= 127 && fOwner[static_cast<size_t>(candidate)][iChannel] == kNone &&
                    fits(candidate))
                    return candidate;
        return -1;
    }

    // Starts an output note and records it in both directions. fOutputNote and fOwner must change
    // together, because a note-off goes from input to output and revoicing goes from output to
    // input.
    void cMidiChordTransformBlock::assign(int32_t iOutput, uint8_t iInput, uint8_t iChannel, int32_t iFrame)
    {
        if (iOutput < 0)
        {
            fOutputNote[iInput][iChannel] = kNone;
            return;
        }
        append(iFrame, static_cast<uint8_t>(0x90 | iChannel), static_cast<uint8_t>(iOutput),
               fStoredVelocity[iInput][iChannel]);
        fOutputNote[iInput][iChannel] = static_cast<uint8_t>(iOutput);
        fOwner[static_cast<size_t>(iOutput)][iChannel] = iInput;
    }

    void cMidiChordTransformBlock::chordMode(const PlugWrap::cMidiEvent& iEvent, uint8_t iChannel)
    {
        const uint8_t type = iEvent.fStatus & 0xF0;
        const uint8_t note = iEvent.fData1;
        if (type == 0x90 && iEvent.fData2 > 0)
        {
            if (note >= 128)
                return;
            // Revoicing waits for a chord-mode note-on and then covers all 16 channels, whichever
            // channel triggered it. It runs before the new note is entered, so notes already held
            // choose their outputs first.
            if (fRevoicePending)
            {
                fRevoicePending = false;
                for (uint8_t k = 0; k < 16; ++k)
                {
                    if (fSustainIn[k] >= 64 && fSustainOut[k] != 127)
                    {
                        fSustainOut[k] = 127;
                        append(iEvent.fPosition, static_cast<uint8_t>(0xB0 | k), 64, 127);
                    }
                    // Ends outputs that do not fit the new chord and detaches their inputs, which
                    // lets the next loop voice them again. Outputs that still fit sound on without
                    // a new attack.
                    for (int32_t out = 0; out < 128; ++out)
                    {
                        const uint8_t owner = fOwner[static_cast<size_t>(out)][k];
                        if (owner == kNone || fits(out))
                            continue;
                        append(fChordOnFrame, static_cast<uint8_t>(0x80 | k), static_cast<uint8_t>(out), 64);
                        fOutputNote[owner][k] = kNone;
                        fOwner[static_cast<size_t>(out)][k] = kNone;
                    }
                    // This also reaches held inputs that found no output earlier, for example
                    // because no chord was known then.
                    for (uint8_t input = 0; input < 128; ++input)
                        if (fHeld[input][k] && fOutputNote[input][k] == kNone)
                            assign(nearestFreeFitting(input, k), input, k, fChordOnFrame);
                }
            }
            if (!fHeld[note][iChannel])
            {
                fHeld[note][iChannel] = true;
                // Modulation 0.5 leaves the velocity as played, and 0.25 turns 100 into 50. The
                // lower limit of 1 matters because a note-on with velocity 0 would be a note-off.
                const float velocity = static_cast<float>(iEvent.fData2) * fModulation * 2.0f;
                fStoredVelocity[note][iChannel] =
                    static_cast<uint8_t>(std::max(1.0f, std::min(127.0f, velocity)));
                const int32_t output = nearestFreeFitting(note, iChannel);
                // Without a free note the input stays held with its velocity stored, so a later
                // revoicing can still play it.
                if (output >= 0)
                    assign(output, note, iChannel, iEvent.fPosition);
            }
            return;
        }
        if (type == 0x80 || type == 0x90)
        {
            // A note-off for an input that is not held has no output to end.
            if (note >= 128 || !fHeld[note][iChannel])
                return;
            fHeld[note][iChannel] = false;
            fStoredVelocity[note][iChannel] = 0;
            uint8_t& output = fOutputNote[note][iChannel];
            if (output != kNone)
            {
                append(iEvent.fPosition, static_cast<uint8_t>(0x80 | iChannel), output, 64);
                fOwner[output][iChannel] = kNone;
                output = kNone;
            }
            return;
        }
        if (type == 0xB0 && iEvent.fData1 == 64)
        {
            const int32_t previous = fSustainIn[iChannel];
            const int32_t value = iEvent.fData2;
            // Only crossings of 64 are sent, so a move from 70 to 100 sends nothing. While a
            // revoicing is pending, publish has already lifted the pedal, so the position is just
            // recorded and the revoicing sends 127 if it is still down.
            if (!fRevoicePending)
            {
                if (value < 64 && previous >= 64)
                {
                    fSustainOut[iChannel] = 0;
                    append(iEvent.fPosition, iEvent.fStatus, 64, 0);
                }
                else if (value >= 64 && previous < 64)
                {
                    fSustainOut[iChannel] = 127;
                    append(iEvent.fPosition, iEvent.fStatus, 64, 127);
                }
            }
            fSustainIn[iChannel] = value;
        }
    }

    // Returns the caller's own pointer by reference, so oBlock must outlive any use of the result.
    std::shared_ptr<iBlock>& createMidiChordTransformBlock(std::shared_ptr<iBlock>& oBlock,
                                                           const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createMidiChordTransformBlock");
        oBlock = std::make_shared<cMidiChordTransformBlock>(iArgs);
        return oBlock;
    }
}
