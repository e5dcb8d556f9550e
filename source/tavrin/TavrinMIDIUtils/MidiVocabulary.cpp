/*
 * Orders sequencer events and translates between numbers and names for drum notes and playing
 * types. compareMidiEvents() is the order in which merged tracks are sorted, while the category
 * and type numbers serve as indexes into result tables and name arrays. The functions keep no
 * changing state.
 */
#include "MidiVocabulary.h"

namespace
{
    // The position is the type number that analyzeBeat() produces, so reordering would change the
    // meaning of its results.
    const char* const kHiHatNames[] = {"HH", "OpenHH", "Ride", "NoData"};
    const char* const kSnareNames[] = {"Snare", "SideStick", "NoData"};

    template <size_t tCount>
    int indexOfName(const char* const (&iNames)[tCount], const std::string& iName)
    {
        for (size_t i = 0; i < tCount; ++i)
            if (iName == iNames[i])
                return static_cast<int>(i);
        return -1;
    }
}

bool compareMidiEvents(const PlugWrap::cMidiEvent& iFirst, const PlugWrap::cMidiEvent& iSecond)
{
    if (iFirst.fPosition != iSecond.fPosition)
        return iFirst.fPosition < iSecond.fPosition;
    const int firstKind = iFirst.fStatus >> 4;
    const int secondKind = iSecond.fStatus >> 4;
    if (firstKind != secondKind)
    {
        if (firstKind == 0xB)
            return true;
        if (secondKind == 0xB)
            return false;
        // Note-offs (8) come before note-ons (9), so a note struck again at the tick where it ends
        // is released first.
        return firstKind < secondKind;
    }
    if (firstKind == 0x9)
    {
        if (iFirst.fData2 != iSecond.fData2)
            return iFirst.fData2 < iSecond.fData2;
        return iFirst.fData1 < iSecond.fData1;
    }
    return false;
}

int midiNoteToDrumCategory(int iNote)
{
    if (iNote == 36)
        return eDrumCategory_kick;
    if ((iNote >= 26 && iNote <= 35) || (iNote >= 37 && iNote <= 44))
        return eDrumCategory_snare;
    if (iNote >= 48 && iNote <= 59)
        return eDrumCategory_hiHat;
    if (iNote >= 65 && iNote <= 72)
        return eDrumCategory_toms;
    if (iNote == 45 || (iNote >= 60 && iNote <= 63))
        return eDrumCategory_ride;
    // What is left: below 26, 46, 47, 64 and above 72.
    return eDrumCategory_cymbals;
}

std::string hiHatTypeName(int iType)
{
    return iType >= 0 && iType < 4 ? kHiHatNames[iType] : "";
}

std::string snareTypeName(int iType)
{
    return iType >= 0 && iType < 3 ? kSnareNames[iType] : "";
}

int hiHatTypeFromName(const std::string& iName) { return indexOfName(kHiHatNames, iName); }
int snareTypeFromName(const std::string& iName) { return indexOfName(kSnareNames, iName); }
