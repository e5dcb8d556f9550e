/*
 * Scales its input by the product of its controls, pulling that input either on request in process
 * or, while muted, from the drive manager through drive. fLastStamp links the two paths: an input
 * that drive has already pulled for a stamp waits in fInputBatch, and process takes it from there
 * instead of pulling again. A changed control arrives in objectChanged, which drops the cached
 * product and calls activate to wake the output. Process then moves fRampGain towards the new gain
 * and switches the drive on when the output is muted and off when it is audible.
 */
#include "GainBlock.h"

#include "platform/audio/DriveManager.h"
#include "platform/audio/ParamBinding.h"
#include "platform/common/MathConstants.h"
#include "platform/common/ModelMeta.h"
#include "platform/common/NumericUtils.h"
#include "platform/common/StringUtils.h"
#include "platform/common/TraceScope.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace Block
{
    cGainBlock::cGainBlock(const cBlockConstructArgs& iArgs) : abcBlock(iArgs)
    {
        const Model::tStore& store = fArgs.fModel;
        const std::string& config = fArgs.fConfig;
        // Stamps of change notifications come from here in every case: a block without a config
        // text must not read the store at id -1.
        fTimeStampId = store->find("TimeStamp");
        std::vector<std::string> names;
        if (config.empty())
        {
            const std::string name = fArgs.fParamPrefix + "Gain";
            // The value is set only when the control is new, so one that already exists in the
            // store keeps its setting.
            if (store->find(name.c_str()) == -1)
            {
                const int id = store->declare(name.c_str(), Model::kKindFloat);
                store->setFloat(id, 1.0f);
            }
            Model::declareParamMeta(store, fArgs.fDeclareInSet, paramSetName(fArgs), name, 1.0f, fArgs.fDeclareInState);
            names.push_back(name);
        }
        else
        {
            size_t position = 0;
            // For "#2:A*B" this gives two channels and the controls A and B. Exactly one character
            // after "#" is skipped, so the channel count must be a single digit.
            if (config[0] == '#')
            {
                if (config.size() > 1 && config[1] == 'i')
                    fNumInChannelsId = store->find("NumInChannels");
                else if (config.size() > 1)
                    fNumChannels = static_cast<int32_t>(std::clamp(std::strtol(config.c_str() + 1, nullptr, 10), 0L, long(INT32_MAX)));
                else
                    fNumChannels = 0;
                position = 2;
            }
            if (position < config.size() && config[position] == ':')
                ++position;
            // Only a block with a config text registers. For the others fDriveId stays -1, which
            // turns enableDrive into a no-op and makes process clear a muted batch itself.
            if (fArgs.fDriveManager)
            {
                fDriveId = fArgs.fDriveManager->registerBlock(this, 40, 0);
                fDriveEnabled = true;
            }
            if (position < config.size())
                for (const std::string& piece : splitString(config.substr(position), "*"))
                    names.push_back(piece);
        }
        fPortManager->registerPort(&fInputSlot, "in", 0, fNumChannels);
        fPortManager->registerPort(&fOutput, "out", kFirstOutputPort, fNumChannels);
        fInputBatch.setNumChannels(fNumChannels);
        for (const std::string& name : names)
            bindControl(name);
    }

    cGainBlock::~cGainBlock()
    {
        // Notifications stop before the drive is given up, since objectChanged can still reach
        // enableDrive, which uses the drive id.
        fListeners.clear();
        if (fDriveId != -1 && fArgs.fDriveManager)
            fArgs.fDriveManager->unregisterBlock(fDriveId);
    }

    void cGainBlock::bindControl(const std::string& iName)
    {
        cControl control;
        std::string name = iName;
        // The markers may stand anywhere in the name and are cut out before the lookup, so "!A"
        // and "A" follow the same store entry.
        const size_t bang = name.find('!');
        if (bang != std::string::npos)
        {
            control.fInvert = true;
            name.erase(bang, 1);
        }
        const size_t dollar = name.find('$');
        if (dollar != std::string::npos)
        {
            control.fPolaritySwitch = true;
            name.erase(dollar, 1);
        }
        const Model::tStore& store = fArgs.fModel;
        int id = store->find(name.c_str());
        if (id == -1)
        {
            id = store->declare(name.c_str(), Model::kKindFloat);
            store->setFloat(id, 1.0f);
        }
        control.fParam = std::make_shared<Model::cFloatParam>();
        const std::string spec = Model::makeMetaSpec(1.0f, 24, 0.0f, 1.0f, 0.5f, nullptr);
        control.fParam->bind(store, nullptr, id, fArgs.fBindingHandle, spec.c_str(), false, false);
        fGains.push_back(control);
        fListeners.add(store, fArgs.fBindingHandle, id, 0, this, false);
    }

    // Works out the product only after a change has cleared fGainValid; without controls it is 1.
    // Scaled values of 0.5, an inverted 0.2 and a polarity switch at 1 give 0.5 * 0.8 * -1 = -0.4.
    void cGainBlock::updateGainProduct()
    {
        if (fGainValid)
            return;
        float product = 1.0f;
        for (cControl& control : fGains)
        {
            control.fParam->invalidate();
            float x = control.fParam->getScaled();
            if (control.fInvert)
                x = 1.0f - x;
            // A switch adds only a sign and never its size. Inversion has been applied by now, so
            // a control with both markers flips the sign at 0.5 or below.
            if (control.fPolaritySwitch)
            {
                if (x >= 0.5f)
                    product = -product;
            }
            else
                product *= x;
        }
        fGainProduct = product;
        fGainValid = true;
    }

    bool cGainBlock::enableDrive(bool iEnable)
    {
        // Callers need no check of their own: without a registration, or without a change of
        // state, the manager is not called.
        if (fDriveId == -1 || iEnable == fDriveEnabled)
            return false;
        fArgs.fDriveManager->setDriveEnabled(fDriveId, iEnable);
        fDriveEnabled = iEnable;
        return true;
    }

    void cGainBlock::prepare(float iSampleRate)
    {
        // At 44.1 kHz this is about 0.00285. Process applies it once for every two samples, 32
        // times a batch, which closes about 9% of the distance to the target per batch.
        fRampCoefficient = 1.0f - std::exp(-QVR::Math::kTwoPiF * std::min(20.0f / iSampleRate, 0.49999f));
        if (fNumInChannelsId != -1)
        {
            // The store value is read here and not in the constructor, so a new channel count
            // takes effect at the next prepare. It is held to 0..2.
            fNumChannels = std::min(truncToInt32(fArgs.fModel->getFloat(fNumInChannelsId)), 2);
            fNumChannels = std::max(fNumChannels, 0);
            fInputBatch.setNumChannels(fNumChannels);
        }
        fInputBatch.fGain = 0.0f;
    }

    void cGainBlock::pullInput(cAudioBatchBuffer& ioBatch)
    {
        // The pull can come back into process when the blocks form a loop; the flag lets process
        // recognise that case.
        fBusy = true;
        pullInto(fInput, ioBatch);
        fBusy = false;
    }

    void cGainBlock::drive(uint32_t iStamp)
    {
        const int32_t stamp = static_cast<int32_t>(iStamp);
        if (stamp == fLastStamp)
            return;
        fInputBatch.fStamp = stamp;
        // The stamp must be recorded before the pull. Otherwise a loop leading back here would see
        // a new stamp and pull again without end.
        fLastStamp = stamp;
        pullInput(fInputBatch);
        // A silent input needs no more driving, so the block leaves the drive until process or
        // activate switches it on again.
        enableDrive(fInputBatch.fGain != 0.0f);
    }

    void cGainBlock::process(uint32_t, cAudioBatchBuffer& ioBatch)
    {
        if (ioBatch.fStamp != fLastStamp)
        {
            fLastStamp = ioBatch.fStamp;
            pullInput(ioBatch);
        }
        else if (fBusy)
        {
            // Pulled from inside our own pull: a feedback loop gets one batch of zeros.
            ioBatch.clear();
            ioBatch.fGain = 1.0f;
        }
        else if (ioBatch.exchangeStorage(fInputBatch))
            fInputBatch.fStamp = -fInputBatch.fStamp;
        else
            ioBatch.copyFrom(fInputBatch);

        updateGainProduct();
        if (ioBatch.isSilent())
        {
            // Silence leaves nothing to ramp from, so the next audible batch starts directly at
            // its target gain.
            fRampGain = 0.0f;
            enableDrive(true);
            fSnapToTarget = true;
            return;
        }
        // The gain carried by the batch is part of the target. Very small products become exactly
        // 0 because the mute tests below compare with 0.
        float target = ioBatch.fGain * fGainProduct;
        if (std::fabs(target) < 1e-9f)
            target = 0.0f;
        const int channels = std::min<int>(fNumChannels, ioBatch.fNumChannels);
        if (fSnapToTarget || std::fabs(fRampGain - target) <= 1e-4f)
        {
            fRampGain = target;
            ioBatch.fGain = target;
            // The samples stay as they are and the gain of 0 set above marks the batch as silent.
            // With fSnapToTarget cleared and fRampGain at 0, a later unmute fades in from 0.
            if (target == 0.0f && fDriveId != -1)
            {
                enableDrive(true);
                fSnapToTarget = false;
                return;
            }
            // Without a drive the samples themselves are zeroed and the batch keeps a gain of 1.
            if (target == 0.0f)
            {
                ioBatch.clear();
                ioBatch.fGain = 1.0f;
            }
            else if (target != 1.0f)
            {
                for (int c = 0; c < ioBatch.fNumChannels; ++c)
                    for (int k = 0; k < kBatchFrames; ++k)
                        ioBatch.fChannels[c][k] *= target;
                ioBatch.fGain = 1.0f;
            }
            enableDrive(false);
            fSnapToTarget = false;
            return;
        }
        if (std::fabs(fRampGain) < 1e-9f)
            fRampGain = 0.0f;
        // The incoming gain is folded into the target, so the samples are taken at face value.
        for (int k = 0; k < kBatchFrames; k += 2)
        {
            // The gain moves before it is used, and each value serves two neighbouring samples.
            fRampGain = fRampGain + (target - fRampGain) * fRampCoefficient;
            for (int c = 0; c < channels; ++c)
            {
                ioBatch.fChannels[c][k] *= fRampGain;
                ioBatch.fChannels[c][k + 1] *= fRampGain;
            }
        }
        ioBatch.fGain = 1.0f;
        enableDrive(false);
        fSnapToTarget = false;
    }

    void cGainBlock::activate(uint32_t, uint32_t iStamp)
    {
        updateGainProduct();
        // A fully muted block with a drive does not wake its output, as the drive runs it instead.
        // While fRampGain is not yet 0 the output is still woken, so that the fade can finish.
        if (!(fDriveId != -1 && fGainProduct == 0.0f && fRampGain == 0.0f))
            activateConnection(fOutput, iStamp);
        enableDrive(true);
    }

    void cGainBlock::objectChanged(int iId, int, Model::cNotificationItem*)
    {
        const uint32_t stamp = fTimeStampId != -1
                                   ? static_cast<uint32_t>(truncToInt32(fArgs.fModel->getFloat(fTimeStampId)))
                                   : static_cast<uint32_t>(fLastStamp);
        if (iId == fTimeStampId)
        {
            drive(stamp);
            return;
        }
        // This must come before activate, which would otherwise judge the mute by the old product.
        fGainValid = false;
        activate(0, stamp);
    }

    std::shared_ptr<iBlock>& createGainBlock(std::shared_ptr<iBlock>& oBlock, const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createGainBlock");
        oBlock = std::make_shared<cGainBlock>(iArgs);
        return oBlock;
    }
}
