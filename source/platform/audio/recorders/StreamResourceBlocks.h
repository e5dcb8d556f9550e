#pragma once
// The two ends of a stream kept in a file of a resource domain with an IO backend: headerless
// 32-bit float samples of one channel, little-endian, frame n at byte 4n.
// "cStreamFromResource" plays such a file between two 64-bit frame positions; "cStreamToResource"
// passes its input on and appends the first channel of every batch that carries data.
//
// A 64-bit frame position P travels as two floats, P mod 2^24 under the name and P >> 24 under the
// name followed by "High". A backend that fails is logged once and dropped; the block goes on
// without it (no data, or audio passed on without writing).

#include "platform/audio/BlockBases.h"

#include "platform/common/ModelHandles.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class iIOBackend;
struct iIOStream;
class iTavrinGlobals;

namespace Block
{
    uint64_t readPositionPair(Model::cFloatParam& iLow, Model::cFloatParam& iHigh);
    void writePositionPair(Model::cFloatParam& oLow, Model::cFloatParam& oHigh, uint64_t iPosition);

    class cStreamFromResourceBlock : public abcBlock, public Model::iObserver
    {
    public:
        explicit cStreamFromResourceBlock(const cBlockConstructArgs& iArgs);
        ~cStreamFromResourceBlock() override;

        void prepare(float) override {}
        void process(uint32_t iPort, cAudioBatchBuffer& ioBatch) override;
        void processMidi(uint32_t, cMidiBatch&) override {}
        void drive(uint32_t) override {}
        void activate(uint32_t, uint32_t) override {}

        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        bool hasStream() const { return fStream != nullptr; }

    private:
        void open(const std::string& iDomain, const std::string& iPath);
        void seekToStart();
        void fail(const char* iWhat, const std::exception& iError);

        bool fReloadNeeded = true;
        std::string fDomain;
        std::string fPath;
        Model::cStringWrap fDomainParam;
        Model::cStringWrap fPathParam;
        int fDomainId = -1;
        int fPathId = -1;
        Model::cFloatParam fSampleStart;
        Model::cFloatParam fSampleStartHigh;
        Model::cFloatParam fSampleEnd;
        Model::cFloatParam fSampleEndHigh;
        Model::cFloatParam fSamplePos;
        Model::cFloatParam fSamplePosHigh;
        Model::cFloatParam fReloadTrig;
        std::unique_ptr<iIOStream> fStream;
        std::vector<uint8_t> fReadBuffer;
        bool fErrorLogged = false;
        cConnection* fOutput = nullptr;
    };

    class cStreamToResourceBlock : public abcFilter, public Model::iObserver
    {
    public:
        explicit cStreamToResourceBlock(const cBlockConstructArgs& iArgs);
        ~cStreamToResourceBlock() override;

        void prepare(float) override {}
        void render(cAudioBatchBuffer& ioBatch) override;

        void objectChanged(int iId, int iUserId, Model::cNotificationItem* iItem) override;

        bool hasBackend() const { return fBackend != nullptr; }

    private:
        void flushHeld();
        void takeBackend();
        void fail(const char* iWhat, const std::exception& iError);

        bool fReloadNeeded = true;
        std::string fDomain;
        std::string fPath;
        Model::cFloatParam fReloadTrig;
        Model::cStringWrap fDomainParam;
        Model::cStringWrap fPathParam;
        int fDomainId = -1;
        int fPathId = -1;
        std::shared_ptr<iIOBackend> fBackend;
        bool fErrorLogged = false;
    };

    std::shared_ptr<iBlock>& createStreamFromResourceBlock(std::shared_ptr<iBlock>& oBlock,
                                                           const cBlockConstructArgs& iArgs);
    std::shared_ptr<iBlock>& createStreamToResourceBlock(std::shared_ptr<iBlock>& oBlock,
                                                         const cBlockConstructArgs& iArgs);
}
