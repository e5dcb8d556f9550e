#pragma once
// A CRC-32 check layer: the parent's bytes except its last 4, which hold the CRC-32 of the rest
// (little-endian). Checked either at set-up or when sequential reading first reaches the end.

#include "KofraPartialInputStream.h"

#include <atomic>

class cKofraCRCInputStream : public cKofraPartialInputStream
{
public:
    // With iVerifyAtSetup the whole layer is read and checked here, so a bad CRC fails at once.
    cKofraCRCInputStream(iKofraInputStream& iParent, bool iVerifyAtSetup);

    int64_t read(int64_t iCount, void* oBuffer) override;
    // Allowed once the CRC has been checked (then every byte is verified); before, it fails.
    int64_t readAt(int64_t iPosition, int64_t iCount, void* oBuffer) override;

private:
    void readAndFold(int64_t iCount, uint8_t* oBuffer);
    void catchUpTo(int64_t iPosition);
    void compareStoredCrc();

    int64_t fVerifiedEnd = 0;
    uint32_t fCrc = 0;
    std::atomic<bool> fChecked{false};
    std::atomic<bool> fCorrupt{false};
};
