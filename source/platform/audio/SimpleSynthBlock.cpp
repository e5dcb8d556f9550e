/*
 * Pulls MIDI at the start of each batch and mixes the resulting voices into the audio channels.
 * handleEvents turns note-ons into voices and note-offs into a zero target level; process then
 * renders the voices with approxSine and drops those that have faded. Sounding voices fill the
 * first fVoiceCount slots of fVoices without gaps: handleEvents appends at the end and process
 * closes the holes. Both write the count to the Model value that the constructor finds or
 * declares.
 */
#include "SimpleSynthBlock.h"

#include "platform/common/LogUtils.h"
#include "platform/common/MathConstants.h"
#include "platform/common/TraceScope.h"

#include <cmath>
#include <string>

namespace Block
{
    // Folds the phase so that one even polynomial, close to a cosine between -pi/2 and pi/2,
    // serves both half cycles. Phase 0.25 gives u = -0.5, a = 0 and the result 0.9988; phase 0.75
    // also gives a = 0, but u = 0.5 turns the sign.
    float approxSine(float iPhase)
    {
        const float f = iPhase - std::floor(iPhase);
        const float u = 2.0f * f - 1.0f;
        const float a = (std::fabs(u) - 0.5f) * QVR::Math::kPiF;
        const float a2 = a * a;
        const float q = a2 * (a2 * 0.03679168f - 0.49558073f) + 0.9988062f;
        return u <= 0.0f ? q : -q;
    }

    cSimpleSynthBlock::cSimpleSynthBlock(const cBlockConstructArgs& iArgs) : abcBlock(iArgs)
    {
        fPortManager->registerPort(&fInMidiSlot, "inMidi", 0, 0);
        fPortManager->registerPort(&fOutSlot, "out", kFirstOutputPort, 2);
        const Model::tStore& store = iArgs.fModel;
        const std::string name = iArgs.fParamPrefix + "NumVoices";
        fNumVoicesId = store->find(name.c_str());
        // A value that is already in the store keeps its id and contents; a new one starts at 0.
        if (fNumVoicesId == -1)
        {
            fNumVoicesId = store->declare(name.c_str(), Model::kKindFloat);
            store->setFloat(fNumVoicesId, 0.0f);
        }
    }

    void cSimpleSynthBlock::activate(uint32_t, uint32_t iStamp) { activateConnection(fOutSlot, iStamp); }

    void cSimpleSynthBlock::handleEvents(const cMidiBatch& iBatch)
    {
        for (int32_t k = 0; k < iBatch.fCount; ++k)
        {
            const PlugWrap::cMidiEvent& event = iBatch.fEvents[k];
            const uint8_t type = event.fStatus & 0xF0;
            if (type == 0x90 && event.fData2 != 0)
            {
                // With all slots taken the note-on is dropped. Released voices hold their slots
                // until process has faded them out.
                if (fVoiceCount == kMaxVoices)
                    continue;
                cSimpleSynthVoice& voice = fVoices[static_cast<size_t>(fVoiceCount)];
                // The slot may still hold an ended voice, so all fields are set again.
                voice.fPhase = 0.0f;
                voice.fLevel = 0.0f;
                voice.fTargetLevel = kHeldLevel;
                voice.fNote = static_cast<float>(event.fData1);
                voice.fNoteNumber = event.fData1;
                // Note 69 is 440 Hz and 12 notes double it: note 81 at 44100 Hz gives 880 / 44100,
                // about 0.02 cycles per frame. A later prepare does not retune voices that already
                // sound.
                voice.fPhaseIncrement =
                    std::pow(2.0f, (static_cast<float>(event.fData1) - 69.0f) / 12.0f) * 440.0f / fSampleRate;
                ++fVoiceCount;
                fArgs.fModel->setFloat(fNumVoicesId, static_cast<float>(fVoiceCount));
            }
            else if (type == 0x80 || type == 0x90)
            {
                // A note-on with velocity 0 lands here too. The voice is not removed, only sent
                // towards level 0.
                for (int32_t i = 0; i < fVoiceCount; ++i)
                    if (fVoices[static_cast<size_t>(i)].fNoteNumber == event.fData1)
                        fVoices[static_cast<size_t>(i)].fTargetLevel = 0.0f;
            }
        }
    }

    void cSimpleSynthBlock::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        cMidiBatch midi;
        midi.fStamp = ioBatch.fStamp;
        if (fInMidi.fActive && fInMidi.fFrom != nullptr)
        {
            fInMidi.fFrom->processMidi(fInMidi.fFromPort, midi);
            // Unless the flag is cleared, the next call would pull again without a new activation.
            fInMidi.fActive = false;
        }
        handleEvents(midi);

        if (fVoiceCount == 0)
        {
            // The channels are left unwritten, so the zero gain alone marks the batch as silent.
            ioBatch.fGain = 0.0f;
            return;
        }
        ioBatch.clear();
        const int32_t channels = ioBatch.fNumChannels < fNumChannels ? ioBatch.fNumChannels : fNumChannels;
        for (int32_t i = 0; i < fVoiceCount;)
        {
            cSimpleSynthVoice& voice = fVoices[static_cast<size_t>(i)];
            bool ended = false;
            for (int32_t n = 0; n < kBatchFrames; ++n)
            {
                // Each frame covers 0.7 % of the remaining distance. A new voice reaches 0.0014 in
                // its first frame, above kEndLevel; a release from 0.2 takes about 1410 frames to
                // end.
                voice.fLevel = (voice.fTargetLevel - voice.fLevel) * kGlide + voice.fLevel;
                const float p = voice.fPhase + voice.fPhaseIncrement;
                voice.fPhase = p - std::floor(p);
                if (voice.fLevel < kEndLevel)
                {
                    // The last voice moves into the freed slot and is rendered there from frame 0.
                    voice.fLevel = 0.0f;
                    --fVoiceCount;
                    // Slot i now holds a voice not yet rendered in this batch, so i must not
                    // advance. If the ended voice was the last, this is a self-assignment and the
                    // loop stops.
                    voice = fVoices[static_cast<size_t>(fVoiceCount)];
                    ended = true;
                    break;
                }
                const float y = (approxSine(2.0f * voice.fPhase) + approxSine(voice.fPhase) +
                                 0.5f * approxSine(4.0f * voice.fPhase)) *
                                0.333f * voice.fLevel;
                for (int32_t c = 0; c < channels; ++c)
                    ioBatch.fChannels[c][n] += y;
            }
            if (!ended)
                ++i;
        }
        fArgs.fModel->setFloat(fNumVoicesId, static_cast<float>(fVoiceCount));
        ioBatch.fGain = 1.0f;
    }

    std::shared_ptr<iBlock>& createSimpleSynthBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createSimpleSynthBlock");
        oBlock = std::make_shared<cSimpleSynthBlock>(iArgs);
        return oBlock;
    }
}
