/*
 * Filters and rewrites a MIDI batch according to a set of synced parameters. accessParameter is
 * the gateway between those parameters and fValues, which the processing code reads through flag
 * and whole; parameterChanged reacts to changes that would strand sounding notes. filterMidi first
 * delivers notifications, then passes each event through blocking, key switching, note tracking
 * and controller mapping into fEvents, and finally runs over fEvents again for channel remapping
 * and feedback. fNotes holds the notes and pedal of each input channel and is the basis for every
 * extra note-off.
 */
#include "MidiToolBlock.h"

#include "platform/common/LogUtils.h"
#include "platform/common/ModelUtils.h"
#include "platform/common/TraceScope.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace Block
{
    namespace
    {
        struct cParamInfo
        {
            std::string fName;
            int32_t fKind;
            float fDefault;
        };

        // The table is built once, on first use, and lives until the program ends, which is why
        // accessParameter may hand out pointers to its names.
        const std::array<cParamInfo, cMidiToolBlock::kNumParameters>& paramTable()
        {
            static const std::array<cParamInfo, cMidiToolBlock::kNumParameters> sTable = [] {
                std::array<cParamInfo, cMidiToolBlock::kNumParameters> table;
                const int32_t kBool = abcModelSyncedParameters::kKindBool;
                const int32_t kFloat = abcModelSyncedParameters::kKindFloat;
                // The order here must follow eParam, since the position in this list becomes the
                // parameter index.
                const cParamInfo fixed[] = {
                    {"BlockAll", kBool, 0.0f},         {"BlockNotes", kBool, 0.0f},
                    {"BlockOutsideNNRangeBegin", kFloat, 0.0f}, {"BlockOutsideNNRangeEnd", kFloat, 127.0f},
                    {"Reset", kBool, 0.0f},            {"FixNoteOnNoteOff", kBool, 1.0f},
                    {"Transpose", kFloat, 0.0f},       {"ChannelBlockMask", kFloat, 0.0f},
                    {"CCNumberToParam", kFloat, -1.0f}, {"ParamOutput", kFloat, 0.0f},
                    {"ParamRef", kFloat, -1.0f},       {"KeySwitchMode", kBool, 0.0f},
                };
                for (size_t i = 0; i < sizeof(fixed) / sizeof(fixed[0]); ++i)
                    table[i] = fixed[i];
                // The defaults form an identity map: n = 4 gives "ChannelMatrix05" with default 5,
                // so that channel is sent to itself.
                for (int32_t n = 0; n < 16; ++n)
                {
                    char name[32];
                    std::snprintf(name, sizeof(name), "ChannelMatrix%02d", n + 1);
                    table[static_cast<size_t>(cMidiToolBlock::eChannelMatrix01 + n)] =
                        cParamInfo{name, kFloat, static_cast<float>(n + 1)};
                }
                return table;
            }();
            return sTable;
        }

        // Keeps a transposed note within MIDI range: 120 + 12 = 132 becomes 127, and 5 - 12 = -7
        // becomes 0.
        uint8_t clampNote(int32_t iNote) { return static_cast<uint8_t>(iNote < 0 ? 0 : (iNote > 127 ? 127 : iNote)); }
    }

    cMidiToolBlock::cMidiToolBlock(const cBlockConstructArgs& iArgs)
        : abcMidiFilter(iArgs), abcModelSyncedParameters(iArgs)
    {
        // Defaults have to be in place before bindParameters, because accessParameter works
        // directly on fValues.
        for (int32_t i = 0; i < kNumParameters; ++i)
            fValues[static_cast<size_t>(i)] = paramTable()[static_cast<size_t>(i)].fDefault;
        fNumParameters = kNumParameters;
        bindParameters(iArgs.fDeclareInSet, iArgs.fDeclareInState);
        // parameterChanged returns at once while fConstructing is set, so the map has to be
        // computed explicitly from the bound values.
        rebuildChannelMap();

        // Full feedback includes key feedback; filterMidi relies on this when it returns early on
        // fKeyFeedback alone.
        fKeyFeedback = iArgs.fConfig == "hasKeyFeedback" || iArgs.fConfig == "hasFullFeedback";
        fFullFeedback = iArgs.fConfig == "hasFullFeedback";
        const std::string& prefix = iArgs.fParamPrefix;
        if (fKeyFeedback)
        {
            fKeyFeedbackIds.resize(16 * 128);
            // One float object per channel and key, stored at c * 128 + k: channel 2, key 60 sits
            // at index 316 and is named "KeyFeedback060c02". The channel in the name counts from
            // 0, unlike the one in ChannelMatrix.
            for (int32_t c = 0; c < 16; ++c)
                for (int32_t k = 0; k < 128; ++k)
                {
                    char name[32];
                    std::snprintf(name, sizeof(name), "KeyFeedback%03dc%02d", k, c);
                    fKeyFeedbackIds[static_cast<size_t>(c * 128 + k)] =
                        Model::findOrCreateFloat(fModel, prefix + name, 0.0f, true);
                }
        }
        if (fFullFeedback)
        {
            const char* names[3] = {"LastStatus", "LastData1", "LastData2"};
            for (size_t i = 0; i < 3; ++i)
                fLastMessageIds[i] = Model::findOrCreateFloat(fModel, prefix + names[i], 0.0f, true);
        }
        fConstructing = false;
    }

    cMidiToolBlock::~cMidiToolBlock() = default;

    // Serves reads and writes alike: each pointer that is not null requests one action, and an
    // index out of range leaves all outputs untouched. The current value is copied out before a
    // new one is stored, so a call passing both pointers gets the old value back.
    void cMidiToolBlock::accessParameter(int32_t iIndex, const char** oName, void* oValue, const void* iValue,
                                         int32_t* oKind, float* oDefault)
    {
        if (iIndex < 0 || iIndex >= kNumParameters)
            return;
        const cParamInfo& info = paramTable()[static_cast<size_t>(iIndex)];
        float& value = fValues[static_cast<size_t>(iIndex)];
        if (oName != nullptr)
            *oName = info.fName.c_str();
        if (oKind != nullptr)
            *oKind = info.fKind;
        if (oDefault != nullptr)
            *oDefault = info.fDefault;
        // Bool parameters cross this interface as one byte and float parameters as a float,
        // although fValues keeps both as floats. The caller's buffer must match the kind.
        if (info.fKind == kKindBool)
        {
            if (oValue != nullptr)
                *static_cast<uint8_t*>(oValue) = value != 0.0f ? 1 : 0;
            if (iValue != nullptr)
                value = *static_cast<const uint8_t*>(iValue) != 0 ? 1.0f : 0.0f;
        }
        else
        {
            if (oValue != nullptr)
                *static_cast<float*>(oValue) = value;
            if (iValue != nullptr)
                value = *static_cast<const float*>(iValue);
        }
    }

    // Drops the fraction, so 2.9 gives 2. Values of 1e9 and beyond, infinities and NaN fail the
    // comparison and give 0, which keeps the conversion to int32_t defined.
    int32_t cMidiToolBlock::whole(int32_t iIndex) const
    {
        const float value = fValues[static_cast<size_t>(iIndex)];
        return std::fabs(value) < 1.0e9f ? static_cast<int32_t>(value) : 0;
    }

    void cMidiToolBlock::append(int32_t iFrame, uint8_t iStatus, uint8_t iData1, uint8_t iData2)
    {
        PlugWrap::cMidiEvent event;
        event.fPosition = iFrame;
        event.fStatus = iStatus;
        event.fData1 = iData1;
        event.fData2 = iData2;
        fEvents.push_back(event);
    }

    // Note numbers here are those after transposition, as filterMidi stores them, so the note-offs
    // match what was sent out. Clearing both flags ensures that a note is not stopped twice.
    void cMidiToolBlock::stopNotes(cChannelNotes& ioNotes, uint8_t iChannel, int32_t iFrame, bool iPendingOnly)
    {
        for (size_t n = 0; n < 128; ++n)
        {
            if (!ioNotes.fSounding[n] || (iPendingOnly && !ioNotes.fPending[n]))
                continue;
            append(iFrame, static_cast<uint8_t>(0x80 | iChannel), static_cast<uint8_t>(n), 64);
            ioNotes.fSounding[n] = false;
            ioNotes.fPending[n] = false;
        }
    }

    // Brings all channels to rest at frame 0, the start of the batch. A pedal that is down is also
    // lifted, since a receiver could otherwise keep the stopped notes ringing.
    void cMidiToolBlock::releaseHeldNotes()
    {
        for (uint8_t c = 0; c < 16; ++c)
        {
            cChannelNotes& notes = fNotes[c];
            stopNotes(notes, c, 0, false);
            if (notes.fSustain)
            {
                append(0, static_cast<uint8_t>(0xB0 | c), 64, 0);
                notes.fSustain = false;
            }
        }
    }

    // Converts the 1-based matrix values to 0-based channels: a value of 5 in "ChannelMatrix03"
    // maps channel index 2 to 4. A value outside 1 to 16 falls back to index 0. fIdentityMap lets
    // filterMidi skip its second pass.
    void cMidiToolBlock::rebuildChannelMap()
    {
        fIdentityMap = true;
        for (int32_t i = 0; i < 16; ++i)
        {
            const int32_t channel = whole(eChannelMatrix01 + i) - 1;
            fChannelMap[static_cast<size_t>(i)] = channel < 0 || channel > 15 ? 0 : channel;
            fIdentityMap = fIdentityMap && fChannelMap[static_cast<size_t>(i)] == i;
        }
    }

    void cMidiToolBlock::parameterChanged(int32_t iIndex, int32_t, int32_t iId)
    {
        if (fConstructing)
            return;
        if (iIndex >= eChannelMatrix01 && iIndex < kNumParameters)
        {
            // Held notes are released whenever a matrix entry changes, because their later
            // note-offs would be sent through a different map.
            releaseHeldNotes();
            rebuildChannelMap();
        }
        else if (iIndex == eTranspose && whole(eTranspose) != fLastTranspose)
        {
            // A key pressed before the change would otherwise send its note-off for another note:
            // key 60 started as 62 with transpose 2 would end as 65 with transpose 5. Only whole
            // steps count, so going from 2.2 to 2.8 releases nothing.
            releaseHeldNotes();
            fLastTranspose = whole(eTranspose);
        }
        else if (flag(eFixNoteOnNoteOff) && ((iIndex == eBlockAll && flag(eBlockAll)) ||
                                             (iIndex == eBlockNotes && flag(eBlockNotes)) ||
                                             (iIndex == eReset && flag(eReset))))
        {
            // Reached only while note repair is on, since fNotes is filled only in that mode, and
            // only when the switch goes to on.
            releaseHeldNotes();
            // Reset acts as a push button: it is set back to 0 in the Model, and that change does
            // not release again because the condition needs the flag to be on.
            if (iIndex == eReset)
                fModel->setFloat(iId, 0.0f);
        }
    }

    void cMidiToolBlock::writeParamRef(int32_t iRef, float iValue)
    {
        // "ParamRef" is a Model value anyone may write: only an existing float object is written.
        if (iRef < 0 || iRef >= fModel->getNumObjects() || fModel->getKind(iRef) != Model::kKindFloat)
            return;
        fModel->setFloat(iRef, iValue);
    }

    void cMidiToolBlock::filterMidi(cMidiBatch& ioInput)
    {
        // Must run before the settings are read, so that the whole batch sees one consistent set.
        // Note-offs appended by parameterChanged during delivery stand ahead of this batch's
        // events.
        deliverNotifications();
        if (flag(eBlockAll))
            return;

        const int32_t mask = whole(eChannelBlockMask);
        int32_t begin = whole(eRangeBegin);
        int32_t end = whole(eRangeEnd);
        const int32_t controller = whole(eCCNumberToParam);
        const int32_t ref = whole(eParamRef);
        // The full range 0 to 127 needs no test per note.
        bool rangeActive = !(begin == 0 && end >= 127);
        if (flag(eBlockNotes))
        {
            // No MIDI note number reaches 128, so this range rejects every note while controllers
            // and other messages still pass.
            begin = end = 128;
            rangeActive = true;
        }
        const bool fix = flag(eFixNoteOnNoteOff);
        const int32_t transpose = whole(eTranspose);

        for (int32_t k = 0; k < ioInput.fCount; ++k)
        {
            PlugWrap::cMidiEvent event = ioInput.fEvents[k];
            const uint8_t c = event.fStatus & 0x0F;
            // Bit c blocks channel index c: a mask of 5, binary 101, blocks indexes 0 and 2.
            if ((mask >> c) & 1)
                continue;
            uint8_t type = event.fStatus & 0xF0;
            // A note-on with velocity 0 means note-off in MIDI. Converting it here leaves the
            // later steps with a single form of note-off to handle.
            if (type == 0x90 && event.fData2 == 0)
            {
                event.fStatus = static_cast<uint8_t>(0x80 | c);
                type = 0x80;
            }
            const bool isNote = type == 0x80 || type == 0x90;
            if (isNote && rangeActive)
            {
                const int32_t note = event.fData1;
                // A begin above the end selects the two outer parts of the keyboard: begin 100 and
                // end 20 let 110 and 10 pass but not 60.
                const bool passes = begin <= end ? (note >= begin && note <= end) : (note >= begin || note <= end);
                if (!passes)
                    continue;
            }
            if (flag(eKeySwitchMode))
            {
                // The controller value is the distance from the start of the range: with begin 24,
                // note 26 sends value 2. Everything but note-ons is dropped in this mode, and the
                // steps below are bypassed.
                if (type == 0x90)
                    append(event.fPosition, static_cast<uint8_t>(0xB0 | c), static_cast<uint8_t>(controller),
                           static_cast<uint8_t>(event.fData1 - begin));
                continue;
            }
            // Transposition is part of this branch, so it takes effect only while FixNoteOnNoteOff
            // is on.
            if (fix)
            {
                cChannelNotes& notes = fNotes[c];
                if (isNote)
                {
                    const uint8_t note = clampNote(event.fData1 + transpose);
                    event.fData1 = note;
                    if (type == 0x90)
                    {
                        // A restruck note loses its pending mark, or the next pedal release would
                        // stop it while its key is down.
                        notes.fSounding[note] = true;
                        notes.fPending[note] = false;
                    }
                    else if (notes.fSounding[note])
                    {
                        // Under the pedal the note counts as sounding until the pedal rises; the
                        // note-off itself is still forwarded below.
                        if (notes.fSustain)
                            notes.fPending[note] = true;
                        else
                            notes.fSounding[note] = notes.fPending[note] = false;
                    }
                }
                else if (type == 0xB0 && event.fData1 == 123)
                {
                    // All notes off is replaced by single note-offs and not forwarded. With the
                    // pedal down, the notes are only marked, and lifting the pedal stops them.
                    if (notes.fSustain)
                    {
                        for (size_t n = 0; n < 128; ++n)
                            if (notes.fSounding[n])
                                notes.fPending[n] = true;
                    }
                    else
                        stopNotes(notes, c, 0, false);
                    continue;
                }
                else if (type == 0xB0 && event.fData1 == 64)
                {
                    notes.fSustain = event.fData2 >= 64;
                    // Pending notes get their note-offs before the pedal-up event is added. For
                    // example, note 60 released under the pedal is followed by an extra note-off
                    // 60 at the pedal's frame, and then by controller 64.
                    if (!notes.fSustain)
                        stopNotes(notes, c, event.fPosition, true);
                }
                else if (type == 0xB0 && (event.fData1 == 120 || event.fData1 == 121))
                {
                    notes.fSustain = false;
                    stopNotes(notes, c, 0, true);
                }
            }
            if (controller >= 0)
            {
                if (type == 0xB0)
                {
                    int32_t number = event.fData1;
                    int32_t value = event.fData2;
                    bool write = true;
                    // Reset all controllers is treated as if the mapped controller had moved to
                    // its reset value: controller 1 gets 0, controller 100 gets 127, and
                    // controller 7 is left as it is.
                    if (number == 121 && controller != 121 && controller >= 1 && controller <= 128)
                    {
                        number = controller;
                        if (controller == 1 || controller == 11 || (controller >= 64 && controller <= 67) ||
                            controller == 128)
                            value = 0;
                        else if (controller >= 98 && controller <= 101)
                            value = 127;
                        else
                            write = false;
                    }
                    if (write && number == controller)
                    {
                        const float scaled = static_cast<float>(value) / 127.0f;
                        // The referenced object is optional, while ParamOutput receives every
                        // mapped value. A controller value of 64 gives 64 / 127, about 0.504.
                        if (ref != -1)
                            writeParamRef(ref, scaled);
                        fModel->setFloat(fIds[eParamOutput], scaled);
                    }
                }
                else if (type == 0xE0 && controller == 128 && ref != -1)
                    writeParamRef(ref, static_cast<float>(event.fData2 * 128 + event.fData1) / 16384.0f);
            }
            fEvents.push_back(event);
        }

        // Without remapping or key feedback the second pass would change nothing.
        if (fIdentityMap && !fKeyFeedback)
            return;
        int32_t last = -1;
        for (size_t k = 0; k < fEvents.size(); ++k)
        {
            PlugWrap::cMidiEvent& event = fEvents[k];
            // Remapping comes last because fNotes, the block mask and the note-offs above all use
            // input channels. Key feedback below therefore reports the output channel.
            const uint8_t channel = static_cast<uint8_t>(fChannelMap[event.fStatus & 0x0F]);
            event.fStatus = static_cast<uint8_t>((event.fStatus & 0xF0) | channel);
            const uint8_t type = event.fStatus & 0xF0;
            if (fKeyFeedback && (type == 0x90 || type == 0x80) && event.fData1 < 128)
                fModel->setFloat(fKeyFeedbackIds[static_cast<size_t>(channel * 128 + event.fData1)],
                                 type == 0x90 ? static_cast<float>(event.fData2) : 0.0f);
            else if (type != 0x90 && type != 0x80)
                last = static_cast<int32_t>(k);
        }
        // Only the last non-note message of the batch is reported, with its remapped status byte.
        if (fFullFeedback && last >= 0)
        {
            const PlugWrap::cMidiEvent& event = fEvents[static_cast<size_t>(last)];
            fModel->setFloat(fLastMessageIds[0], event.fStatus);
            fModel->setFloat(fLastMessageIds[1], event.fData1);
            fModel->setFloat(fLastMessageIds[2], event.fData2);
        }
    }

    std::shared_ptr<iBlock>& createMidiToolBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createMidiToolBlock");
        // The new block is fully constructed before oBlock lets go of the one it held.
        oBlock = std::make_shared<cMidiToolBlock>(iArgs);
        return oBlock;
    }
}
