#pragma once

#include <cstdint>

// The ids and states the engine instance's files share: the user ids of its own timer and async
// messages, the render thread's states and the frames of one render batch.
namespace QVR::InstanceConstants
{
    inline constexpr int kUserIdDoTrace = -100;
    inline constexpr int kUserIdReboot = -101;
    inline constexpr int kUserIdMeasurePerformance = -102;
    inline constexpr int kUserIdModelTraceMonitor = -103;
    inline constexpr int32_t kRenderStateIdle = 0;
    inline constexpr int32_t kRenderStateHost = 1;
    inline constexpr int32_t kRenderStateArmed = 2;
    inline constexpr int32_t kRenderStateOffline = 3;
    inline constexpr int32_t kRenderStateStopping = 4;
    inline constexpr int32_t kBatchFrames = 64;
}
