#pragma once
// The TQAC sample format's fixed values: frame grouping, header layouts and the coding kinds.

#include <cstdint>

constexpr int kTQACFramesPerBlock = 64;
constexpr int kTQACFramesPerCluster = 2048;
constexpr int kTQACBlocksPerCluster = kTQACFramesPerCluster / kTQACFramesPerBlock;

constexpr uint32_t kTQACSignatureV1 = 0x3A5920B2;  // big-endian, at offset 0
constexpr uint32_t kTQACSignatureV2 = 0x3A5920B3;  // little-endian, at offset 256
constexpr int kTQACHeaderSizeV1 = 32;
constexpr int kTQACHeaderSizeV2 = 296;
constexpr int kTQACSignatureOffsetV2 = 256;
constexpr int kTQACIndexRecordSize = 16;

// Kind 0 is an absent channel; kinds 1-9 code 4, 6 or 8 bits per frame with integration order 0, 1 or 2.
constexpr int kTQACKindCount = 10;

constexpr bool isValidTQACKind(int iKind) { return iKind >= 0 && iKind < kTQACKindCount; }
constexpr int tqacCodeWidth(int iKind) { return iKind <= 0 ? 0 : 4 + 2 * ((iKind - 1) % 3); }
constexpr int tqacIntegrationOrder(int iKind) { return iKind <= 0 ? -1 : (iKind - 1) / 3; }
// Bytes of one channel's 4 codes within a group of 4 frames.
constexpr int tqacGroupBytes(int iKind) { return tqacCodeWidth(iKind) / 2; }
constexpr int tqacResidualBytes(int iKind) { return 16 * tqacGroupBytes(iKind); }
// A present channel adds its two header bytes (step index, base index) and its residual codes.
constexpr int tqacChannelBlockBytes(int iKind) { return iKind == 0 ? 0 : 2 + tqacResidualBytes(iKind); }
constexpr int tqacBlockStride(int iFirstKind, int iSecondKind)
{
    return tqacChannelBlockBytes(iFirstKind) + tqacChannelBlockBytes(iSecondKind);
}
