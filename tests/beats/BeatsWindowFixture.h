#pragma once
// A real scripted GUI window (real Lua, real services object, temporary folders) whose base
// script offers the scripts' key-map reader: it only collects "NAME = number" pairs and keeps the
// text it was given, so a test sees whether a key map stayed data.

#include "BeatsTestSupport.h"
#include "GuiTestSupport.h"

#include "tavrin/gui/window/WindowMidiData.h"

namespace BeatsTest
{
    constexpr const char* kBeatsBaseScript =
        "function luaErrorFunc(message) return 'handled: ' .. tostring(message) end\n"
        "function luaModelChange(id) end\n"
        "keyMapTexts = {}\n"
        "function unserializeNoThrow(text)\n"
        "  keyMapTexts[#keyMapTexts + 1] = text\n"
        "  local map = {}\n"
        "  for key, value in string.gmatch(text, '([%w_]+)%s*=%s*(%d+)') do map[key] = tonumber(value) end\n"
        "  return map\n"
        "end\n";

    // Kick 36 is stroke type 0, snare 40 stroke type 1.
    constexpr const char* kKitMap = "MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\nunits\n36,KPS_Kick,0\n40,KPS_Snare,0\n";

    class cBeatsWindow : public GuiTest::cGuiWindowTest
    {
    protected:
        void SetUp() override
        {
            cGuiWindowTest::SetUp();
            writeApp("BaseSystem.lua", kBeatsBaseScript);
        }

        cWindowMidiData& midi() { return fWindow->getMidiData(); }
        cBeatsDB& beats() { return midi().getBeatsDB(); }

        void writeDomainFile(const char* iDomain, const std::string& iPath, const std::string& iContent)
        {
            writeFile(domainFolder(iDomain) + iPath, iContent);
        }
        void writeDomainFile(const char* iDomain, const std::string& iPath, const tBytes& iBytes)
        {
            writeDomainFile(iDomain, iPath, std::string(iBytes.begin(), iBytes.end()));
        }

        // Declares the four pattern objects of a MIDI player.
        void declarePlayer(const std::string& iPlayer, unsigned iSlot = 1)
        {
            fStore->declare((iPlayer + "_Events_" + std::to_string(iSlot)).c_str(), Model::kKindString);
            fStore->declare((iPlayer + "_LengthPPQ").c_str(), Model::kKindFloat);
            fStore->declare((iPlayer + "_TempoBPM").c_str(), Model::kKindFloat);
            fStore->declare((iPlayer + "_TimeSign").c_str(), Model::kKindString);
        }
        std::vector<PlugWrap::cMidiEvent> eventsOf(const std::string& iName)
        {
            std::vector<PlugWrap::cMidiEvent> events;
            Model::readMidiEventArray(fStore, fStore->find(iName.c_str()), events);
            return events;
        }
        // Every byte of a string object, NUL bytes included.
        std::string rawOf(const std::string& iName)
        {
            const int id = fStore->find(iName.c_str());
            std::string value(static_cast<size_t>(std::max(fStore->getStringLength(id), 0)), '\0');
            value.resize(static_cast<size_t>(fStore->getStringBytes(id, value.data(), static_cast<int>(value.size()))));
            return value;
        }
    };

    // A one-bar groove at division 480: kick on 1 and 3, snare on 2 and 4, closed hi-hat eighths.
    inline cMidiFile grooveFile(int iVelocity = 100)
    {
        std::vector<PlugWrap::cMidiEvent> events;
        int previous = 0;
        for (int step = 0; step < 16; step += 2)
        {
            const int tick = step * 120;
            events.push_back(event(tick - previous, 0x99, 49, 70));
            if (step % 8 == 0)
                events.push_back(event(0, 0x99, 36, iVelocity));
            if (step % 8 == 4)
                events.push_back(event(0, 0x99, 38, iVelocity));
            previous = tick;
        }
        cMidiFile file = fileWith(events, 480, static_cast<uint32_t>(1920 - previous));
        return file;
    }
}
