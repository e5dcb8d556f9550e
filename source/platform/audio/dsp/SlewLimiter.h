#pragma once
// Moves a value toward its input by a share k of the distance, no step larger than fMaxStep and
// steps below fMinStep taken whole; values are held in units of 1/16384. The first input after the
// jump flag is set is taken at once.

struct cSlewLimiter
{
    float fMinStep = 0.016384f;
    float fLast = 0.0f;
    float fK = 1.0f;
    float fMaxStep = 1.0f;
    bool fJump = true;

    float step(float iValue)
    {
        const float target = iValue * 16384.0f;
        // An input that is not a number is ignored: it would stick for good.
        if (!(target == target))
            return fLast / 16384.0f;
        if (fJump)
        {
            fJump = false;
            fLast = target;
        }
        else if (target != fLast)
        {
            const float d = (target - fLast) * fK;
            const float magnitude = d < 0.0f ? -d : d;
            if (magnitude < fMinStep)
                fLast = target;
            else
                fLast += (d < 0.0f ? -1.0f : 1.0f) * (magnitude < fMaxStep ? magnitude : fMaxStep);
        }
        return fLast / 16384.0f;
    }
};
