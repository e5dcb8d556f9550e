#include "DrumLane.h"

int32_t drumLaneOfNote(int32_t iNote)
{
    if (iNote == 36)
        return 5;
    if ((iNote >= 26 && iNote <= 35) || (iNote >= 37 && iNote <= 44))
        return 4;
    if (iNote == 45 || (iNote >= 60 && iNote <= 63))
        return 1;
    if (iNote >= 48 && iNote <= 59)
        return 3;
    if (iNote >= 65 && iNote <= 72)
        return 2;
    return 0;
}
