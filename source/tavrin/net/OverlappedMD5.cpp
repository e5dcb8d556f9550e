/*
 * Hashes a stream through a ring of blocks that the caller fills and a worker thread empties.
 * Calls to nextBlock and submit must alternate, because submit queues the slot nextBlock gave
 * last. fSubmitted and fHashed, changed under fMutex, tell which slots belong to which side. state
 * and finish first wait for the ring to drain; finish also ends the worker and the digest, so no
 * block may follow it.
 */
#include "OverlappedMD5.h"

#include "platform/common/Exceptions.h"

#include <juce_core/juce_core.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <system_error>

void cOverlappedMD5::tContextDeleter::operator()(evp_md_ctx_st* iContext) const { EVP_MD_CTX_free(iContext); }

namespace
{
    evp_md_ctx_st* copyOf(const evp_md_ctx_st* iContext)
    {
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        if (copy && EVP_MD_CTX_copy_ex(copy, iContext) != 1)
        {
            EVP_MD_CTX_free(copy);
            copy = nullptr;
        }
        return copy;
    }

    std::string finalDigest(evp_md_ctx_st* iContext)
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned digestLength = 0;
        EVP_DigestFinal_ex(iContext, digest, &digestLength);
        return juce::String::toHexString(digest, static_cast<int>(digestLength), 0).toStdString();
    }
}

std::string cMD5State::digest() const
{
    if (!fContext)
        return {};
    // Finalizing changes a context, so a copy is finalized and the shared one stays fit for
    // further use.
    std::unique_ptr<evp_md_ctx_st, void (*)(evp_md_ctx_st*)> copy(copyOf(fContext.get()), EVP_MD_CTX_free);
    if (!copy)
        THROW(std::runtime_error("hashStreamMD5: MD5 is not available"));
    return finalDigest(copy.get());
}

cOverlappedMD5::cOverlappedMD5() : fContext(EVP_MD_CTX_new()), fBlocks(new uint8_t[kBlockBytes * kBlockCount])
{
    if (!fContext || EVP_DigestInit_ex(fContext.get(), EVP_md5(), nullptr) != 1)
        THROW(std::runtime_error("hashStreamMD5: MD5 is not available"));
}

cOverlappedMD5::cOverlappedMD5(const cMD5State& iStart)
    : fContext(iStart.fContext ? copyOf(iStart.fContext.get()) : EVP_MD_CTX_new()),
      fBlocks(new uint8_t[kBlockBytes * kBlockCount])
{
    // A copied context is already initialised, and initialising it again would discard the bytes
    // hashed so far.
    if (!fContext || (!iStart.fContext && EVP_DigestInit_ex(fContext.get(), EVP_md5(), nullptr) != 1))
        THROW(std::runtime_error("hashStreamMD5: MD5 is not available"));
}

void cOverlappedMD5::startThread()
{
    try
    {
        fThread = std::thread([this] {
            // Named beside the transfer's "DL stream curl", for profilers and the benchmark.
            juce::Thread::setCurrentThreadName("DL stream hash");
            hashQueuedBlocks();
        });
    }
    catch (const std::system_error&)
    {
        // Hashed in line by submit.
    }
}

cOverlappedMD5::~cOverlappedMD5() { stopThread(); }

uint8_t* cOverlappedMD5::nextBlock()
{
    std::unique_lock<std::mutex> lock(fMutex);
    if (fSubmitted - fHashed == kBlockCount)
    {
        fCallerWaiting = true;
        fFreed.wait(lock, [this] { return kBlockCount - (fSubmitted - fHashed) >= kFreeBlocksToResume; });
        fCallerWaiting = false;
    }
    // Block 130 lands in slot 2, over block 2, which is why a full ring has to wait.
    return fBlocks.get() + (fSubmitted % kBlockCount) * kBlockBytes;
}

void cOverlappedMD5::submit(size_t iCount)
{
    // The first block is hashed in line, so that a stream of one block (most files of a product)
    // costs no thread; the thread comes with the second. Only this thread changes fSubmitted.
    if (fSubmitted == 1 && !fThread.joinable())
        startThread();
    std::unique_lock<std::mutex> lock(fMutex);
    const size_t slot = fSubmitted % kBlockCount;
    fSizes[slot] = iCount;
    ++fSubmitted;
    // Reached for the first block, or when no thread could start; that start is not tried again,
    // as fSubmitted has passed 1. Each block is hashed before submit returns, so the ring cannot
    // fill.
    if (!fThread.joinable())
    {
        EVP_DigestUpdate(fContext.get(), fBlocks.get() + slot * kBlockBytes, iCount);
        ++fHashed;
        return;
    }
    lock.unlock();
    fQueued.notify_one();
}

void cOverlappedMD5::waitUntilHashed()
{
    std::unique_lock<std::mutex> lock(fMutex);
    fCallerWaiting = true;
    fFreed.wait(lock, [this] { return fHashed == fSubmitted; });
    fCallerWaiting = false;
}

cMD5State cOverlappedMD5::state()
{
    waitUntilHashed();
    cMD5State state;
    // If the copy fails, the returned state has isValid false and nothing is thrown.
    if (evp_md_ctx_st* copy = copyOf(fContext.get()))
        state.fContext = std::shared_ptr<const evp_md_ctx_st>(copy, [](const evp_md_ctx_st* iContext) {
            EVP_MD_CTX_free(const_cast<evp_md_ctx_st*>(iContext));
        });
    return state;
}

std::string cOverlappedMD5::finish()
{
    waitUntilHashed();
    stopThread();
    return finalDigest(fContext.get());
}

void cOverlappedMD5::hashQueuedBlocks()
{
    std::unique_lock<std::mutex> lock(fMutex);
    while (true)
    {
        fQueued.wait(lock, [this] { return fStopping || fHashed < fSubmitted; });
        // A stop request does not end the loop while blocks are queued, so those are hashed first.
        if (fHashed == fSubmitted)
            return;  // stopping with nothing left
        const size_t slot = fHashed % kBlockCount;
        const size_t size = fSizes[slot];
        // The caller never touches a submitted block until it is counted as hashed.
        lock.unlock();
        EVP_DigestUpdate(fContext.get(), fBlocks.get() + slot * kBlockBytes, size);
        lock.lock();
        ++fHashed;
        // nextBlock waits for 64 free blocks, waitUntilHashed for an empty queue. The caller
        // submits nothing while it waits, so the free count rises by one per block and cannot skip
        // 64.
        if (fCallerWaiting &&
            (fHashed == fSubmitted || kBlockCount - (fSubmitted - fHashed) == kFreeBlocksToResume))
            fFreed.notify_one();
    }
}

void cOverlappedMD5::stopThread()
{
    if (!fThread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Set under the lock, so the worker cannot miss it between testing its condition and going
        // to sleep.
        fStopping = true;
    }
    fQueued.notify_one();
    fThread.join();
}
