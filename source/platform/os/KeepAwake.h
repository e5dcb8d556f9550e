#pragma once
// Keeping the computer from sleeping while long work runs, with per-thread requests shaped like
// the execution-state flags of the original design (continuous 0x80000000, system required 0x1,
// away mode 0x40, display required 0x2).
//
// On Linux a request holds a logind "sleep" inhibitor through a systemd-inhibit child for as long
// as any thread asks for it; where systemd-inhibit is missing the request is remembered but has no
// effect (isInhibiting() tells). Away mode does not exist here and is refused (answer 0).

#include <cstdint>
#include <mutex>
#include <vector>

namespace QVR::OS
{
    constexpr uint32_t kExecutionState_Continuous = 0x80000000u;
    constexpr uint32_t kExecutionState_SystemRequired = 0x00000001u;
    constexpr uint32_t kExecutionState_DisplayRequired = 0x00000002u;
    constexpr uint32_t kExecutionState_AwayModeRequired = 0x00000040u;

    class iKeepAwake
    {
    public:
        virtual ~iKeepAwake() = default;
        // Sets the calling thread's state; answers the previous state, or 0 when the request is refused.
        // The state lasts until changed or until the thread ends.
        virtual uint32_t setThreadExecutionState(uint32_t iFlags) = 0;
        // Whether a system sleep inhibitor is held right now.
        virtual bool isInhibiting() = 0;
    };

    class cKeepAwake : public iKeepAwake
    {
    public:
        uint32_t setThreadExecutionState(uint32_t iFlags) override;
        bool isInhibiting() override;
    };

    class cFakeKeepAwake : public iKeepAwake
    {
    public:
        uint32_t setThreadExecutionState(uint32_t iFlags) override;
        bool isInhibiting() override;
        std::vector<uint32_t> getCalls();
        bool fRefuseAwayMode = true;

    private:
        std::mutex fMutex;
        std::vector<uint32_t> fCalls;
        uint32_t fState = kExecutionState_Continuous;
    };

    // The process-wide keep-awake; a null argument restores the real one. Returns the previous one set.
    iKeepAwake& getKeepAwake();
    iKeepAwake* setKeepAwake(iKeepAwake* iKeepAwake);
}
