/*
 * Translates a few macro parameters into the many settings of a three-shaper chain, working on
 * model values and not on audio. The constructor finds the macros and listens to them; prepare
 * finds the targets and then triggers a first pass by calling objectChanged itself. Each later
 * change takes the same route: bypass leads to neutral values, anything else to applyTable, which
 * reads all macros afresh. As no macro value is cached, the outcome depends on the model's current
 * state and not on which macro moved.
 */
#include "ShaperFXAutomationBlock.h"

#include "EffectSupport.h"

#include "platform/common/ModelUtils.h"
#include "platform/common/TraceScope.h"

#include <cmath>

namespace Block
{
    namespace
    {
        // These values index both kMacroNames and fMacroIds, so a new entry belongs at the same
        // place in the enum and in the name table.
        enum eMacro
        {
            eAlgo,
            eMode,
            eAttack,
            eSustain,
            eKickTightness,
            eSnareBody,
            eBusPresence,
            eOutLevel,
            eLimiter,
            eBypass,
        };

        struct cNamedDefault
        {
            const char* fName;
            float fDefault;
        };

        const cNamedDefault kMacroNames[cShaperFXAutomationBlock::kMacros] = {
            {"sfx_Algo", 0.5f},          {"sfx_Mode", 1.0f},      {"sfx_Attack", 0.5f},
            {"sfx_Sustain", 0.5f},       {"sfx_KickTightness", 0.5f}, {"sfx_SnareBody", 0.5f},
            {"sfx_BusPresence", 0.5f},   {"sfx_OutLevel", 0.5f},  {"sfx_Limiter", 0.0f},
            {"sfx_Bypass", 0.0f},
        };

        // In the order they are written.
        enum eTarget
        {
            eMaNatural,
            eMaNatD1,
            eMaAttack,
            eMaSustain,
            eMaAttackTime,
            eMaSustainTime,
            eCrossoverEnable,
            eCrossoverFreq,
            eLoAttack,
            eLoSustain,
            eLoAttackTime,
            eLoSustainTime,
            eLoNatD1,
            eHiAttack,
            eHiSustain,
            eHiAttackTime,
            eHiSustainTime,
            eHiNatD1,
            eLoGain,
            eOutGain,
            eLimiterEnable,
        };

        // Indexed by eTarget; a changed order here would send values to the wrong parameters
        // without any error.
        const cNamedDefault kTargetNames[cShaperFXAutomationBlock::kTargets] = {
            {"MaShaper_Natural", 0.0f},     {"MaShaper_Nat_D1", 0.5f},      {"MaShaper_Attack", 0.5f},
            {"MaShaper_Sustain", 0.5f},     {"MaShaper_AttackTime", 0.5f},  {"MaShaper_SustainTime", 0.5f},
            {"Crossover_Enable", 1.0f},     {"Crossover_Freq", 0.7f},       {"LoShaper_Attack", 0.5f},
            {"LoShaper_Sustain", 0.5f},     {"LoShaper_AttackTime", 0.5f},  {"LoShaper_SustainTime", 0.5f},
            {"LoShaper_Nat_D1", 0.5f},      {"HiShaper_Attack", 0.5f},      {"HiShaper_Sustain", 0.5f},
            {"HiShaper_AttackTime", 0.5f},  {"HiShaper_SustainTime", 0.5f}, {"HiShaper_Nat_D1", 0.5f},
            {"LoShaperGain", 1.0f},         {"OutGain", 1.0f},              {"Limiter_Enable", 0.0f},
        };

        // Attack time and sustain time of the main shaper: [mode][algo != 0][knob >= 0.5].
        const float kMainAttackTime[3][2][2] = {{{0.67f, 0.56f}, {0.65f, 0.65f}},
                                                {{0.7f, 0.6f}, {0.71f, 0.65f}},
                                                {{0.8f, 0.55f}, {0.75f, 0.65f}}};
        // For example, mode 0.5 is row 1; with algo 0 and sustain at 0.5 or more the time is 0.59.
        const float kMainSustainTime[3][2][2] = {{{0.41f, 0.48f}, {0.45f, 0.63f}},
                                                 {{0.48f, 0.59f}, {0.52f, 0.6f}},
                                                 {{0.49f, 0.51f}, {0.41f, 0.69f}}};
    }

    cShaperFXAutomationBlock::cShaperFXAutomationBlock(const cBlockConstructArgs& iArgs) : abcFilter(iArgs)
    {
        const Model::tStore& store = fArgs.fModel;
        for (int i = 0; i < kMacros; ++i)
            fMacroIds[i] = i < 4 ? findOrDeclareFloat(store, kMacroNames[i].fName, kMacroNames[i].fDefault)
                                 : Model::findOrCreateFloat(store, kMacroNames[i].fName, kMacroNames[i].fDefault, false);
        for (int id : fMacroIds)
            fListeners.add(store, fArgs.fObserverHandle, id, 0, this, false);
    }

    // The registrations carry a pointer to this object, so they are removed before it goes away.
    cShaperFXAutomationBlock::~cShaperFXAutomationBlock() { fListeners.clear(); }

    void cShaperFXAutomationBlock::prepare(float iSampleRate)
    {
        abcFilter::prepare(iSampleRate);
        const Model::tStore& store = fArgs.fModel;
        for (int i = 0; i < kTargets; ++i)
            fTargetIds[i] = i < 4 ? findOrDeclareFloat(store, kTargetNames[i].fName, kTargetNames[i].fDefault)
                                  : Model::findOrCreateFloat(store, kTargetNames[i].fName, kTargetNames[i].fDefault, false);
        // Has to be set before the call below, which would otherwise return without writing.
        fTargetsResolved = true;
        // User id -1 marks a call from here and makes objectChanged treat it like a change of
        // bypass, so a bypass already on writes the neutral values. The null item is fine because
        // objectChanged ignores it.
        objectChanged(fMacroIds[eAlgo], -1, nullptr);
    }

    // Needs the ids that prepare resolves; both callers are reached only after the
    // fTargetsResolved test.
    void cShaperFXAutomationBlock::write(int iTarget, float iValue) { fArgs.fModel->setFloat(fTargetIds[iTarget], iValue); }

    // Centres the attack and sustain amounts, switches off crossover and limiter and sets both
    // gains to 1. Times, crossover frequency and the Natural settings are not touched and keep
    // their last values.
    void cShaperFXAutomationBlock::writeNeutral()
    {
        for (int target : {eMaAttack, eMaSustain, eLoAttack, eLoSustain, eHiAttack, eHiSustain})
            write(target, 0.5f);
        write(eCrossoverEnable, 0.0f);
        write(eLoGain, 1.0f);
        write(eOutGain, 1.0f);
        write(eLimiterEnable, 0.0f);
    }

    void cShaperFXAutomationBlock::objectChanged(int iId, int iUserId, Model::cNotificationItem*)
    {
        // Before prepare the targets are not known yet; prepare applies the table.
        if (!fTargetsResolved)
            return;
        const bool bypass = fArgs.fModel->getFloat(fMacroIds[eBypass]) > 0.5f;
        // Switching bypass on writes the neutral values once; switching it off falls through to
        // applyTable. Other macros moved during bypass are ignored without loss, since applyTable
        // reads them when bypass ends.
        if (iId == fMacroIds[eBypass] || iUserId < 0)
        {
            if (bypass)
            {
                writeNeutral();
                return;
            }
        }
        else if (bypass)
            return;
        applyTable();
    }

    void cShaperFXAutomationBlock::applyTable()
    {
        const Model::tStore& store = fArgs.fModel;
        const auto macro = [&](int iMacro) { return store->getFloat(fMacroIds[iMacro]); };
        const float algo = macro(eAlgo);
        const float attack = macro(eAttack);
        const float sustain = macro(eSustain);
        const float mode = macro(eMode);
        int row;
        // Exact comparison works because 0, 0.5 and 1 have exact float values. Any other mode
        // returns before the first write, so the targets keep what they had.
        if (mode == 0.0f)
            row = 0;
        else if (mode == 0.5f)
            row = 1;
        else if (mode == 1.0f)
            row = 2;
        else
            return;
        // Zero against non-zero picks the column, while exactly 1 also changes eMaNatD1 below, so
        // algo has three distinct cases.
        const int algoColumn = algo != 0.0f ? 1 : 0;

        // These starting values are those of mode 1. That mode changes only hiAttack, whose
        // formula reduces to the eBusPresence value itself; the other two modes replace all nine.
        float crossoverFreq = 0.66f;
        float loSustain = 0.5f;
        float loAttackTime = 0.68f;
        float loSustainTime = 0.33f;
        float loNatD1 = 0.5f;
        float hiAttack = 0.5f;
        float hiSustain = 0.5f;
        float hiNatD1 = 0.29f;
        float loGain = 1.0f;
        if (row == 0)
        {
            // Runs against the knob: 1 at knob 0, 0 at the centre and -1 at knob 1.
            const float i = 2.0f * (0.5f - macro(eKickTightness));
            crossoverFreq = 0.37f;
            loNatD1 = 0.36f;
            hiNatD1 = 0.5f;
            if (i >= 0.0f)
            {
                loSustain = 0.9f;
                loAttackTime = 0.82f;
                // Knob 0.25 gives i = 0.5, hence a sustain time of 0.25, a high attack of 0.465
                // and a low gain of 0.9.
                loSustainTime = 0.5f * i;
                hiAttack = 0.5f - 0.06999999f * i;
                hiSustain = 0.54f;
                loGain = 1.0f - 0.2f * i;
            }
            else
            {
                loSustain = 0.5f + i;
                loAttackTime = 0.7f;
                loSustainTime = 0.81f;
                // i is negative in this branch, so subtracting raises the value: i = -0.5 gives
                // 0.54 here and a low gain of 1.225.
                hiAttack = 0.5f - 0.07999998f * i;
                hiSustain = 0.5f;
                loGain = 1.0f - 0.45f * i;
            }
        }
        else if (row == 1)
        {
            // Runs with the knob, from -1 to 1. Knob 0.75 gives j = 0.5, a low sustain of 0.73 and
            // a low gain of 0.925.
            const float j = 2.0f * (macro(eSnareBody) - 0.5f);
            crossoverFreq = 0.68f;
            loSustain = 0.5f + 0.45999998f * j;
            loAttackTime = 0.4f;
            loSustainTime = 0.35f;
            loNatD1 = 0.34f;
            hiAttack = 0.5f;
            hiSustain = 0.5f;
            hiNatD1 = 0.5f;
            // Both slopes meet at 1 in the centre; the gain rises to 1.2 at j = -1 and falls to
            // 0.85 at j = 1.
            loGain = j < 0.0f ? 1.0f - 0.2f * j : 1.0f - 0.15f * j;
        }
        else
            hiAttack = 0.5f + 0.5f * 2.0f * (macro(eBusPresence) - 0.5f);

        write(eMaNatural, algo != 0.0f ? 1.0f : 0.0f);
        write(eMaNatD1, algo == 1.0f ? 0.23f : 0.5f);
        write(eMaAttack, attack);
        write(eMaSustain, sustain);
        // The threshold belongs to the upper half: attack 0.5 in mode 0.5 with algo 0 reads 0.6,
        // anything lower reads 0.7.
        write(eMaAttackTime, kMainAttackTime[row][algoColumn][attack >= 0.5f ? 1 : 0]);
        write(eMaSustainTime, kMainSustainTime[row][algoColumn][sustain >= 0.5f ? 1 : 0]);
        // Written on each pass because writeNeutral may have switched the crossover off.
        write(eCrossoverEnable, 1.0f);
        write(eCrossoverFreq, crossoverFreq);
        write(eLoAttack, 0.5f);
        write(eLoSustain, loSustain);
        write(eLoAttackTime, loAttackTime);
        write(eLoSustainTime, loSustainTime);
        write(eLoNatD1, loNatD1);
        write(eHiAttack, hiAttack);
        write(eHiSustain, hiSustain);
        // The high band has no times of its own and shares those of the low band.
        write(eHiAttackTime, loAttackTime);
        write(eHiSustainTime, loSustainTime);
        write(eHiNatD1, hiNatD1);
        write(eLoGain, loGain);
        // The knob spans -12 to +12 dB: 0.5 gives a gain of 1, knob 1 gives about 3.98 and knob 0
        // about 0.25.
        write(eOutGain, static_cast<float>(std::pow(10.0, ((static_cast<double>(macro(eOutLevel)) - 0.5) * 24.0) / 20.0)));
        write(eLimiterEnable, macro(eLimiter) > 0.5f ? 1.0f : 0.0f);
    }

    // Replaces whatever oBlock held and returns the same reference, so the caller can use the
    // result directly.
    std::shared_ptr<iBlock>& createShaperFXAutomationBlock(std::shared_ptr<iBlock>& oBlock,
                                                           const cBlockConstructArgs& iArgs)
    {
        cTraceScope trace(isTraceEnabled(), eLogLevel_Debug);
        trace.beginText("Block::createShaperFXAutomationBlock");
        oBlock = std::make_shared<cShaperFXAutomationBlock>(iArgs);
        return oBlock;
    }
}
