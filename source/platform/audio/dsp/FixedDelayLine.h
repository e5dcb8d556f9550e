#pragma once
// A ring of fDelay elements in 16-byte aligned storage of fCapacity elements. fPosition always
// holds the oldest element: read then write once per tick gives a delay of exactly fDelay ticks,
// write then read gives fDelay - 1. cFixedDelayLine adds a first-order all-pass for a fractional
// part of the delay and a re-lengthening that fades the old contents out.

#include "platform/audio/AudioBatch.h"

#include <cstdint>
#include <new>

template <typename T>
class cFixedDelayLineBase
{
public:
    cFixedDelayLineBase() = default;
    virtual ~cFixedDelayLineBase() { release(); }
    cFixedDelayLineBase(const cFixedDelayLineBase&) = delete;
    cFixedDelayLineBase& operator=(const cFixedDelayLineBase&) = delete;

    // n <= 0 gives 1. Frees the old storage, keeps the delay (clamped) and clears the ring.
    virtual void setCapacity(int32_t iCapacity)
    {
        release();
        fCapacity = iCapacity <= 0 ? 1 : iCapacity;
        fBuffer = static_cast<T*>(Block::allocAlignedStorage(sizeof(T) * static_cast<size_t>(fCapacity)));
        for (int32_t i = 0; i < fCapacity; ++i)
            new (fBuffer + i) T{};
        setDelay(fDelay);
    }
    // Clamped to 1..fCapacity; the position goes back to the first element and the ring is cleared.
    virtual void setDelay(int32_t iDelay)
    {
        fDelay = iDelay < 1 ? 1 : (iDelay > fCapacity ? fCapacity : iDelay);
        fPosition = fBuffer;
        fEnd = fBuffer + fDelay - 1;
        clear();
    }
    // Elements beyond fDelay are left as they are.
    virtual void clear()
    {
        if (fBuffer == nullptr)
            return;
        for (int32_t i = 0; i < fDelay; ++i)
            fBuffer[i] = T{};
    }

    const T& read() const { return *fPosition; }
    // The element iAhead (0 or more) places after the current position in ring order; 0 is read().
    const T& peek(int32_t iAhead) const
    {
        return fBuffer[(static_cast<int32_t>(fPosition - fBuffer) + iAhead) % fDelay];
    }
    void write(const T& iValue)
    {
        *fPosition = iValue;
        if (++fPosition > fEnd)
            fPosition = fBuffer;
    }

    int32_t getCapacity() const { return fCapacity; }
    int32_t getDelay() const { return fDelay; }

protected:
    void release()
    {
        if (fBuffer == nullptr)
            return;
        for (int32_t i = 0; i < fCapacity; ++i)
            fBuffer[i].~T();
        void* storage = fBuffer;
        Block::freeAlignedStorage(&storage);
        fBuffer = fEnd = fPosition = nullptr;
    }

    int32_t fCapacity = 0;
    int32_t fDelay = 0;
    T* fBuffer = nullptr;
    T* fEnd = nullptr;
    T* fPosition = nullptr;
};

class cFixedDelayLine : public cFixedDelayLineBase<float>
{
public:
    void setCapacity(int32_t iCapacity) override;
    void clear() override;

    // The all-pass (Thiran) read: its low-frequency delay is fFraction samples.
    float readAllPass()
    {
        const float x = read();
        float y = fAllPassCoefficient * (x - fAllPassOut) + fAllPassIn;
        y = (y + 0.0001f) - 0.0001f;
        fAllPassIn = x;
        fAllPassOut = y;
        return y;
    }
    // Whole samples go to the ring length, the rest to the all-pass when interpolating. With a
    // fade length the new ring starts with the next elements of the old one, faded out linearly.
    virtual void setFractionalDelay(float iSamples, bool iInterpolate, int32_t iFadeLength);

    float getFraction() const { return fFraction; }
    float getAllPassCoefficient() const { return fAllPassCoefficient; }

protected:
    float fAllPassIn = 0.0f;
    float fAllPassOut = 0.0f;
    float fFraction = -1.0f;
    float fAllPassCoefficient = 0.0f;
};
