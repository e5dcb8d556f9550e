#pragma once
// The step and base tables that a block's channel header bytes index, and the step factor of each kind.

#include "TQACFormat.h"

#include <array>

constexpr int kTQACTableSize = 256;
constexpr std::array<float, kTQACKindCount> kTQACKindStepFactor = {
    0.0f, 1.0f / 16, 1.0f / 64, 1.0f / 256, 1.0f / 16, 1.0f / 64, 1.0f / 256, 1.0f / 16, 1.0f / 64, 1.0f / 256};

// Both tables are built on the first call, from whichever thread makes it, and are read-only after.
const std::array<float, kTQACTableSize>& kTQACStepTable();
const std::array<float, kTQACTableSize>& kTQACBaseTable();
