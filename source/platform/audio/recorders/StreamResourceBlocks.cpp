/*
 * Reads and writes raw float samples through the IO backend of a resource domain, one batch per
 * pull. Notifications about Domain or Path only set a flag; the next process or render call
 * compares the names, opens the stream or takes the backend, and then moves audio. Start, end and
 * current position live in the model as pairs of floats, so the reader takes its position from
 * there for each batch. Exceptions from the backend end in fail, which drops the stream or
 * backend, and the null pointer then makes later batches skip the IO.
 */
#include "StreamResourceBlocks.h"

#include "platform/audio/ParamBinding.h"

#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"

#include "tavrin/globals/TavrinGlobalsInterface.h"
#include "tavrin/storage/IOBackend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

namespace Block
{
    namespace
    {
        // A 32-bit float represents whole numbers exactly up to 2^24, so a low half of at most
        // 16777215 survives the trip through a parameter.
        constexpr uint64_t kLowBits = 24;
        constexpr uint64_t kLowMask = (uint64_t(1) << kLowBits) - 1;

        // Fractions are cut, so 0.7 gives 0 and 2.9 gives 2. The upper limit of 1.8e19 lies just
        // below 2^64, which keeps the conversion in range.
        uint64_t toUnsigned(float iValue)
        {
            // Negative or not a number: 0, never an undefined conversion.
            return iValue >= 1.0f ? static_cast<uint64_t>(std::min(iValue, 1.8e19f)) : 0;
        }

        // Services passed in with the arguments take precedence over the global ones.
        std::shared_ptr<iTavrinGlobals> servicesOf(const cBlockConstructArgs& iArgs)
        {
            return iArgs.fServices ? iArgs.fServices : getTavrinGlobals();
        }

        // Returns null if there are no services; both callers handle a null backend.
        std::shared_ptr<iIOBackend> backendOf(const cBlockConstructArgs& iArgs, const std::string& iDomain)
        {
            const std::shared_ptr<iTavrinGlobals> services = servicesOf(iArgs);
            return services ? services->getIOBackend(iDomain) : nullptr;
        }
    }

    // With low 3222784 and high 1 the result is 16777216 + 3222784 = 20000000.
    uint64_t readPositionPair(Model::cFloatParam& iLow, Model::cFloatParam& iHigh)
    {
        return (toUnsigned(iHigh.get()) << kLowBits) + toUnsigned(iLow.get());
    }

    // The reverse split: 20000000 becomes low 3222784 and high 1. The high half is exact as long
    // as it fits into 24 bits itself, that is for positions below 2^48.
    void writePositionPair(Model::cFloatParam& oLow, Model::cFloatParam& oHigh, uint64_t iPosition)
    {
        oLow.set(static_cast<float>(iPosition & kLowMask));
        oHigh.set(static_cast<float>(iPosition >> kLowBits));
    }

    // ---- from a resource ----

    cStreamFromResourceBlock::cStreamFromResourceBlock(const cBlockConstructArgs& iArgs) : abcBlock(iArgs)
    {
        // The returned ids are kept because objectChanged recognises its parameters by them.
        fDomainId = bindStringParam(fDomainParam, fArgs, "Domain", "", false);
        fPathId = bindStringParam(fPathParam, fArgs, "Path", "", false);
        bindUnlistedParam(fSampleStart, fArgs, "SampleStart", "", false);
        bindUnlistedParam(fSampleStartHigh, fArgs, "SampleStartHigh", "", false);
        bindUnlistedParam(fSampleEnd, fArgs, "SampleEnd", "", false);
        bindUnlistedParam(fSampleEndHigh, fArgs, "SampleEndHigh", "", false);
        bindUnlistedParam(fSamplePos, fArgs, "SamplePos", "", true);
        bindUnlistedParam(fSamplePosHigh, fArgs, "SamplePosHigh", "", true);
        bindUnlistedParam(fReloadTrig, fArgs, "ReloadTrig", "", false);
        // Room for a full batch of 256 bytes is reserved once; clearing the vector before each
        // read keeps that capacity.
        fReadBuffer.reserve(kBatchFrames * sizeof(float));
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, 1);
        fListeners.add(fArgs.fModel, fArgs.fObserverHandle, fDomainId, 0, this);
        fListeners.add(fArgs.fModel, fArgs.fObserverHandle, fPathId, 0, this);
    }

    cStreamFromResourceBlock::~cStreamFromResourceBlock() { fListeners.clear(); }

    // No IO happens in the notification. If Domain and Path both change between two batches, the
    // flag also merges them into a single reopening.
    void cStreamFromResourceBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId == fDomainId || iId == fPathId)
            fReloadNeeded = true;
    }

    // After the first failure further ones are silent until process adopts a new domain or path,
    // which keeps a broken file from filling the log.
    void cStreamFromResourceBlock::fail(const char* iWhat, const std::exception& iError)
    {
        fStream.reset();
        if (!fErrorLogged)
            logPrintf(eLogLevel_Error, "Stream from %s,%s stopped: %s failed: %s", fDomain.c_str(), fPath.c_str(),
                      iWhat, iError.what());
        fErrorLogged = true;
    }

    // Needs an open stream; both callers check for one. If the seek fails, the stream is gone on
    // return, so callers must test fStream again.
    void cStreamFromResourceBlock::seekToStart()
    {
        const uint64_t start = readPositionPair(fSampleStart, fSampleStartHigh);
        // Reading the end as well marks both pairs read.
        readPositionPair(fSampleEnd, fSampleEndHigh);
        writePositionPair(fSamplePos, fSamplePosHigh, start);
        try
        {
            // Streams count in bytes: frame 48000 starts at byte 192000.
            fStream->seek(start * sizeof(float));
        }
        catch (const std::exception& error)
        {
            fail("seek", error);
        }
    }

    // The old stream is closed and the position set to 0 before anything can fail, so no stale
    // position remains. An empty name, a missing backend or a path that does not exist leaves the
    // block without a stream and logs nothing.
    void cStreamFromResourceBlock::open(const std::string& iDomain, const std::string& iPath)
    {
        fStream.reset();
        writePositionPair(fSamplePos, fSamplePosHigh, 0);
        if (iDomain.empty() || iPath.empty())
            return;
        try
        {
            // By path on both sides: a file name alone would miss files kept in folders.
            const std::shared_ptr<iIOBackend> backend = backendOf(fArgs, iDomain);
            if (backend && backend->pathExists(iPath.c_str()))
                fStream = backend->streamFromPath(iPath.c_str());
        }
        catch (const std::exception& error)
        {
            fail("open", error);
        }
        if (fStream)
            seekToStart();
    }

    // At most one cause for a restart is handled per batch: first the reload trigger, then changed
    // names, then changed positions. After that the batch is filled from the current position.
    void cStreamFromResourceBlock::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        if (fReloadTrig.get() >= 0.5f)
        {
            // Reopens the names adopted last. A name change still pending keeps its flag and is
            // handled with the next batch.
            open(fDomain, fPath);
            fReloadTrig.set(0.0f);
        }
        else if (fReloadNeeded)
        {
            const std::string domain = fDomainParam.get();
            const std::string path = fPathParam.get();
            // A notification that leaves both names as they were does not interrupt the running
            // stream.
            if (domain != fDomain || path != fPath)
            {
                fDomain = domain;
                fPath = path;
                fErrorLogged = false;
                open(domain, path);
            }
            fReloadNeeded = false;
        }
        else if (!fSampleStart.isRawCurrent() || !fSampleEnd.isRawCurrent())
        {
            // A changed SampleStart or SampleEnd sends playback back to the start position, not
            // just to the new limit.
            if (fStream)
                seekToStart();
        }

        // The batch is marked as empty first and the flag is lowered only once samples have
        // arrived, so each early return below already gives a valid answer.
        ioBatch.fGain = 1.0f;
        ioBatch.fFlag = true;
        if (!fStream)
            return;
        const uint64_t end = readPositionPair(fSampleEnd, fSampleEndHigh);
        const uint64_t position = readPositionPair(fSamplePos, fSamplePosHigh);
        // With end 1000 and position 960 this gives 40 frames; at position 1000 it gives 0 and the
        // batch stays empty.
        const uint64_t frames = std::min<uint64_t>(end - position, kBatchFrames);
        if (frames == 0)
            return;
        fReadBuffer.clear();
        try
        {
            fStream->read(frames * sizeof(float), fReadBuffer);
        }
        catch (const std::exception& error)
        {
            fail("read", error);
            return;
        }
        // Only whole frames count, and the cap keeps the copy within the batch even if more bytes
        // came back than were requested.
        const size_t got = std::min<size_t>(fReadBuffer.size() / sizeof(float), frames);
        if (got == 0)
            return;
        // The position advances by what was read, not by what was requested.
        writePositionPair(fSamplePos, fSamplePosHigh, position + got);
        if (ioBatch.fCapacity < 1)
            ioBatch.setNumChannels(1);
        ioBatch.fFlag = false;
        // Clearing comes before the copy because a short read overwrites just the first samples:
        // 40 frames leave 24 untouched.
        ioBatch.clear();
        std::memcpy(ioBatch.fChannels[0], fReadBuffer.data(), got * sizeof(float));
    }

    // ---- to a resource ----

    cStreamToResourceBlock::cStreamToResourceBlock(const cBlockConstructArgs& iArgs) : abcFilter(iArgs)
    {
        bindUnlistedParam(fReloadTrig, fArgs, "ReloadTrig", "", false);
        fDomainId = bindStringParam(fDomainParam, fArgs, "Domain", "", false);
        fPathId = bindStringParam(fPathParam, fArgs, "Path", "", false);
        fListeners.add(fArgs.fModel, fArgs.fObserverHandle, fDomainId, 0, this);
        fListeners.add(fArgs.fModel, fArgs.fObserverHandle, fPathId, 0, this);
    }

    cStreamToResourceBlock::~cStreamToResourceBlock()
    {
        fListeners.clear();
        // What a buffered backend still holds reaches the file.
        flushHeld();
    }

    void cStreamToResourceBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        if (iId == fDomainId || iId == fPathId)
            fReloadNeeded = true;
    }

    // Letting go of the backend stops the writing, while render still passes its audio on.
    void cStreamToResourceBlock::fail(const char* iWhat, const std::exception& iError)
    {
        fBackend.reset();
        if (!fErrorLogged)
            logPrintf(eLogLevel_Error, "Stream to %s,%s stopped: %s failed: %s", fDomain.c_str(), fPath.c_str(), iWhat,
                      iError.what());
        fErrorLogged = true;
    }

    // Without a path nothing was appended by this block, so there is nothing to flush. A failed
    // flush also drops the backend.
    void cStreamToResourceBlock::flushHeld()
    {
        if (!fBackend || fPath.empty())
            return;
        try
        {
            fBackend->flush();
        }
        catch (const std::exception& error)
        {
            fail("flush", error);
        }
    }

    // An empty domain gives no backend and is not treated as an error. If the lookup throws, fail
    // also drops the previous backend.
    void cStreamToResourceBlock::takeBackend()
    {
        try
        {
            fBackend = fDomain.empty() ? nullptr : backendOf(fArgs, fDomain);
        }
        catch (const std::exception& error)
        {
            fail("open", error);
        }
    }

    // Leaves the batch unchanged on every path, so the audio goes on whether or not it was
    // written.
    void cStreamToResourceBlock::render(cAudioBatchBuffer& ioBatch)
    {
        if (fReloadTrig.get() >= 0.5f)
        {
            // Unlike a name change, the trigger takes the backend again even for the same names,
            // which allows a new attempt after a failure.
            fReloadTrig.set(0.0f);
            flushHeld();
            fErrorLogged = false;
            takeBackend();
        }
        else if (fReloadNeeded)
        {
            const std::string domain = fDomainParam.get();
            const std::string path = fPathParam.get();
            if (domain != fDomain || path != fPath)
            {
                // The flush must come before the new names: it belongs to the old target, and a
                // failure is logged with the old domain and path. Clearing fErrorLogged afterwards
                // gives the new target its own first message.
                flushHeld();
                fDomain = domain;
                fPath = path;
                fErrorLogged = false;
                takeBackend();
            }
            fReloadNeeded = false;
        }
        if (!fBackend || fPath.empty() || ioBatch.fFlag || ioBatch.fNumChannels < 1)
            return;
        try
        {
            // Each batch adds 64 samples of 4 bytes, 256 bytes in all, in the byte order they have
            // in memory.
            fBackend->appendPath(fPath.c_str(), reinterpret_cast<const uint8_t*>(ioBatch.fChannels[0]),
                                 kBatchFrames * sizeof(float));
        }
        catch (const std::exception& error)
        {
            fail("append", error);
        }
    }

    // Construction opens no file: fReloadNeeded starts as true, so the first process call without
    // a reload trigger reads the names and opens the stream.
    std::shared_ptr<iBlock>& createStreamFromResourceBlock(std::shared_ptr<iBlock>& oBlock,
                                                           const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createStreamFromResourceBlock");
        oBlock = std::make_shared<cStreamFromResourceBlock>(iArgs);
        return oBlock;
    }

    // The backend is likewise taken in render, not here, once a domain has been set.
    std::shared_ptr<iBlock>& createStreamToResourceBlock(std::shared_ptr<iBlock>& oBlock,
                                                         const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createStreamToResourceBlock");
        oBlock = std::make_shared<cStreamToResourceBlock>(iArgs);
        return oBlock;
    }
}
