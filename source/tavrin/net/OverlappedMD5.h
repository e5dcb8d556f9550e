#pragma once
// An MD5 computed on a thread of its own while the caller reads the next block, so that reading
// (a download's transfer and file writes) and hashing take the time of the slower of the two
// rather than their sum. The caller fills blocks in content order; they are hashed in that order.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct evp_md_ctx_st;

// Where an MD5 stands after some bytes, to go on from later (copies share the one frozen state).
class cMD5State
{
public:
    cMD5State() = default;
    bool isValid() const { return fContext != nullptr; }
    // The digest of the bytes so far, as 32 lowercase hex digits ("" without a state).
    std::string digest() const;

private:
    friend class cOverlappedMD5;
    std::shared_ptr<const evp_md_ctx_st> fContext;
};

class cOverlappedMD5
{
public:
    // 8 MiB between reading and hashing: enough to ride out the reader or the transfer being off
    // the processor for a while on a busy machine. Pages that a short stream never reaches are
    // never touched.
    static constexpr size_t kBlockBytes = 65536;
    static constexpr size_t kBlockCount = 128;
    // A caller that found every block queued is woken once this many are free again, so that the
    // hashing thread, usually the slower side, signals once per many blocks rather than per block.
    static constexpr size_t kFreeBlocksToResume = kBlockCount / 2;

    // Throws std::runtime_error when MD5 is not available. The first block is hashed on the
    // caller's thread, the rest on a thread of its own from the second block on (on the caller's
    // when no thread can be started).
    cOverlappedMD5();
    // Goes on from iStart, the state after the bytes before those given here.
    explicit cOverlappedMD5(const cMD5State& iStart);
    ~cOverlappedMD5();
    cOverlappedMD5(const cOverlappedMD5&) = delete;
    cOverlappedMD5& operator=(const cOverlappedMD5&) = delete;

    // A free block of kBlockBytes to fill; waits while every block is queued for hashing.
    uint8_t* nextBlock();
    // Queues the first iCount bytes of the block nextBlock gave last.
    void submit(size_t iCount);
    // Waits until every queued block is hashed; the state after them (before finish only).
    cMD5State state();
    // Waits until every queued block is hashed; the digest as 32 lowercase hex digits.
    std::string finish();

private:
    void startThread();
    void waitUntilHashed();
    void hashQueuedBlocks();
    void stopThread();

    struct tContextDeleter
    {
        void operator()(evp_md_ctx_st* iContext) const;
    };
    std::unique_ptr<evp_md_ctx_st, tContextDeleter> fContext;
    std::unique_ptr<uint8_t[]> fBlocks;
    size_t fSizes[kBlockCount] = {};
    // Blocks submitted and blocks hashed so far; block n lives in slot n % kBlockCount.
    uint64_t fSubmitted = 0;
    uint64_t fHashed = 0;
    bool fStopping = false;
    bool fCallerWaiting = false;
    std::mutex fMutex;
    std::condition_variable fQueued;
    std::condition_variable fFreed;
    std::thread fThread;
};
