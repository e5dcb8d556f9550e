/*
 * Declares a player and a recorder that each own one queue, held by two shared pointers that name
 * its writing and its reading side. Commands and state pass through model parameters, while audio
 * passes through process, one fixed-size element per batch. The element, the allocator and the
 * queue type come first because both classes are built on them.
 */
#pragma once
// Queues of whole mono batches between two sides of the graph. "cStreamRecorder" passes "in" on
// through "out" and, while recording, queues every batch; its "outBuffer" hands one batch out per
// pull. "cStreamPlayer" queues one batch of "inBuffer" per pull of its "outBuffer" and plays the
// queue through "out" while "Playing".
//
// Threads: each queue has one writing and one reading side, which may be pulled from two threads
// (one each) without locks. Pushing and popping copy one element and allocate nothing.

#include "platform/audio/BlockBases.h"

#include "platform/common/ModelHandles.h"

#include <boost/lockfree/spsc_queue.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace Block
{
    // Holds its samples in place and has no pointers, so copying an element copies the whole
    // batch. The samples start uninitialised; fillElement or a pop writes them before they are
    // used.
    struct cSingleBatch
    {
        float fGain = 0.0f;
        float fSamples[kBatchFrames];
    };
    // 4 bytes of gain plus 64 times 4 bytes of samples make 260. A different kBatchFrames, another
    // field or padding stops the build here.
    static_assert(sizeof(cSingleBatch) == 260, "a queued batch is its gain and 64 samples");

    // Queue storage on 64-byte boundaries.
    template <typename tValue>
    struct cCacheLineAllocator
    {
        typedef tValue value_type;
        // Library code uses this to get the same allocator for another element type; the
        // converting constructor below serves the same purpose and has no state to copy.
        template <typename tOther>
        struct rebind
        {
            typedef cCacheLineAllocator<tOther> other;
        };
        cCacheLineAllocator() = default;
        template <typename tOther>
        cCacheLineAllocator(const cCacheLineAllocator<tOther>&)
        {
        }
        // Only the start of the array is aligned: elements are 260 bytes long, so the second one
        // begins at byte 260, which is not a multiple of 64. Memory from the aligned new must go
        // back through the aligned delete, as deallocate does.
        tValue* allocate(size_t iCount)
        {
            return static_cast<tValue*>(::operator new(iCount * sizeof(tValue), std::align_val_t(64)));
        }
        void deallocate(tValue* iAt, size_t) { ::operator delete(iAt, std::align_val_t(64)); }
        // Without state all instances are equal, so one may free what another allocated.
        bool operator==(const cCacheLineAllocator&) const { return true; }
        bool operator!=(const cCacheLineAllocator&) const { return false; }
    };

    // The capacity is not part of the type, so it is passed to the constructor and the storage is
    // allocated once, there.
    typedef boost::lockfree::spsc_queue<cSingleBatch, boost::lockfree::allocator<cCacheLineAllocator<cSingleBatch>>>
        tBatchQueue;

    // 8192 batches of 64 samples are 524288 frames and take about 2.1 MB per player.
    constexpr size_t kStreamPlayerQueueBatches = 8192;
    constexpr size_t kStreamRecorderQueueBatches = 8065;

    class cStreamPlayerBlock : public abcBlock, public Model::iObserver
    {
    public:
        explicit cStreamPlayerBlock(const cBlockConstructArgs& iArgs);
        ~cStreamPlayerBlock() override;

        void prepare(float) override {}
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t) override {}
        // The port number is ignored: activation goes on to "out" only, not to "outBuffer".
        void activate(uint32_t, uint32_t iStamp) override { activateConnection(fOutput, iStamp); }

        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        size_t getQueued() const { return fReader->read_available(); }

    private:
        float value(const Model::cFloatParam& iParam) const { return fArgs.fModel->getFloat(iParam.getId()); }

        // Must stay declared before fReader, which is initialised from it; both point to the same
        // queue.
        std::shared_ptr<tBatchQueue> fWriter;
        std::shared_ptr<tBatchQueue> fReader;
        Model::cFloatParam fPlaying;
        Model::cFloatParam fAvailable;
        Model::cFloatParam fPurge;
        int fTimeStampId = -1;
        cConnection fInput;
        // Ports are registered by the address of a connection pointer. An input therefore needs a
        // pointer to its own connection, while the output pointers start as null.
        cConnection* fInputSlot = &fInput;
        cConnection fInBuffer;
        cConnection* fInBufferSlot = &fInBuffer;
        cConnection* fOutput = nullptr;
        cConnection* fOutBuffer = nullptr;
        cSingleBatch fElement;
    };

    class cStreamRecorderBlock : public abcBlock, public Model::iObserver
    {
    public:
        explicit cStreamRecorderBlock(const cBlockConstructArgs& iArgs);
        ~cStreamRecorderBlock() override;

        void prepare(float) override {}
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t iStamp) override { activateConnection(fOutput, iStamp); }

        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        // A momentary count, since the writing side may add a batch right after it is taken.
        size_t getQueued() const { return fReader->read_available(); }

    private:
        float value(const Model::cFloatParam& iParam) const { return fArgs.fModel->getFloat(iParam.getId()); }
        void record(const cAudioBatchBuffer& iBatch);
        void handOut(cAudioBatchBuffer& ioBatch);

        std::shared_ptr<tBatchQueue> fWriter;
        std::shared_ptr<tBatchQueue> fReader;
        Model::cFloatParam fRecording;
        Model::cFloatParam fStopped;
        Model::cFloatParam fStartStamp;
        Model::cFloatParam fStartStampHigh;
        Model::cFloatParam fBufferOverflow;
        Model::cFloatParam fAvailable;
        Model::cFloatParam fPurge;
        int fTimeStampHighId = -1;
        // Starts at 1 like the Stopped parameter set in the constructor, so the first recorded
        // batch is seen as a change.
        float fLastStopped = 1.0f;
        // Set in objectChanged, tested in process and cleared in handOut, which may run on
        // different threads.
        std::atomic<bool> fPurgePending{false};
        cConnection fInput;
        cConnection* fInputSlot = &fInput;
        cConnection* fOutput = nullptr;
        cConnection* fOutBuffer = nullptr;
        // One scratch element for each side, so record and handOut can run at the same time
        // without sharing one.
        cSingleBatch fInElement;
        cSingleBatch fOutElement;
    };

    std::shared_ptr<iBlock>& createStreamPlayerBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
    std::shared_ptr<iBlock>& createStreamRecorderBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs);
}
