#include "RelationSpecs.h"

#include "LuaErrors.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"

#include <cmath>
#include <cstring>

namespace
{
    constexpr uint32_t kNoId = 0xFFFFFFFFu;
    constexpr const char* kKinds = "AamnopXMcklstSUqKCFfNOby";

    thread_local int tDirectNesting = 0;

    float clampToRange(float iValue, float iLow, float iHigh)
    {
        if (iValue < iLow)
            return iLow;
        if (iValue > iHigh)
            return iHigh;
        return iValue;
    }

    float bendUnlessStraight(float iX, float iK) { return iK == 0.5f ? iX : bendCurve(iX, iK); }

    // Reads the fields of one relation from a text position, with the space checks of the kind.
    class cFieldReader
    {
    public:
        cFieldReader(const char*& ioPosition, const char* iSpec) : fPosition(ioPosition), fSpec(iSpec) {}

        void expectSpace(int iCheck)
        {
            if (*fPosition != ' ')
                THROW(Lua::LuaError("Expected space at LuaWithModel:" + std::to_string(iCheck) + ", spec=" + fSpec));
            ++fPosition;
        }
        uint32_t field(int iCheck)
        {
            uint32_t value = 0;
            while (*fPosition != '\0' && *fPosition != ' ')
            {
                const unsigned char c = static_cast<unsigned char>(*fPosition++);
                const uint32_t digit = (c >= '0' && c <= '9') ? c - '0' : (static_cast<uint32_t>(c) - 55u) & 15u;
                value = value * 16u + digit;
            }
            expectSpace(iCheck);
            return value;
        }
        float fixed(int iCheck) { return static_cast<float>(static_cast<int32_t>(field(iCheck))) * (1.0f / 65536.0f); }
        int32_t index(int iCheck) { return static_cast<int32_t>(fixed(iCheck)); }

    private:
        const char*& fPosition;
        const char* fSpec;
    };

    std::shared_ptr<Model::cMetaData> readMetaOf(Model::iStore& iStore, uint32_t iId)
    {
        const std::string metaName = std::string(iStore.getName(static_cast<int>(iId))) + ".meta";
        const int metaId = iStore.find(metaName.c_str());
        if (metaId < 0)
        {
            LOG_INFO("relationSpecUpdated(): no object %s, the relation passes values unchanged", metaName.c_str());
            return nullptr;
        }
        std::string text;
        iStore.getString(metaId, text);
        auto meta = std::make_shared<Model::cMetaData>();
        Model::parseMetaSpec(text, *meta, true);
        return meta;
    }

    // Counts evaluations in progress for a parse on another thread to wait for.
    class cEvaluationCount
    {
    public:
        explicit cEvaluationCount(std::atomic<int>& ioCount) : fCount(ioCount) { ++fCount; }
        ~cEvaluationCount() { --fCount; }
        cEvaluationCount(const cEvaluationCount&) = delete;
        cEvaluationCount& operator=(const cEvaluationCount&) = delete;

    private:
        std::atomic<int>& fCount;
    };
}

void cRelationSpecHandler::hook(int iSpecObject, Model::tStore iStore)
{
    fStore = std::move(iStore);
    if (!fRelations)
        fRelations = std::make_unique<cRelation[]>(kMaxRelationsPerSpec);
    fSpecObject = iSpecObject;
}

float cRelationSpecHandler::valueOf(uint32_t iId) const
{
    return iId == kNoId ? 0.0f : fStore->getFloat(static_cast<int>(iId));
}

int cRelationSpecHandler::listenedIds(const cRelation& iRelation, uint32_t oIds[6]) const
{
    switch (iRelation.fKind)
    {
    case 'a':
    case 'm':
    case 'n':
    case 'o':
    case 'p':
        oIds[0] = iRelation.fSourceA;
        oIds[1] = iRelation.fSourceB;
        return 2;
    case 'M':
        oIds[0] = iRelation.fSourceA;
        oIds[1] = iRelation.fSourceB;
        oIds[2] = iRelation.fP[0].fId;
        return 3;
    case 'b':
        oIds[0] = iRelation.fSourceA;
        oIds[1] = iRelation.fSourceB;
        oIds[2] = iRelation.fP[0].fId;
        return 3;
    case 'N':
    case 'O':
        oIds[0] = iRelation.fSourceA;
        oIds[1] = iRelation.fSourceB;
        oIds[2] = iRelation.fP[1].fId;
        oIds[3] = iRelation.fP[0].fId;
        if (iRelation.fP[2].fId == kNoId)
            return 4;
        oIds[4] = iRelation.fP[2].fId;
        return 5;
    case 'y':
        return 0;
    default:
        oIds[0] = iRelation.fSourceA;
        return 1;
    }
}

void cRelationSpecHandler::removeListeners(const Model::tObserverHandle& iSyncHandle)
{
    fModulators = nullptr;
    for (int i = 0; i < fCount; ++i)
    {
        uint32_t ids[6];
        const int count = listenedIds(fRelations[i], ids);
        for (int k = 0; k < count; ++k)
            fStore->removeListener(iSyncHandle, static_cast<int>(ids[k]), i, this);
    }
    fCount = 0;
}

void cRelationSpecHandler::relationSpecUpdated(const char* iSpec, const Model::tObserverHandle& iSyncHandle)
{
    // Keeps direct relations of other threads out of the records while they change.
    struct cParseScope
    {
        explicit cParseScope(cRelationSpecHandler& iHandler) : fHandler(iHandler)
        {
            fHandler.fParsingThread.store(std::this_thread::get_id());
            while (fHandler.fActiveEvaluations.load() > 0)
                std::this_thread::yield();
        }
        ~cParseScope() { fHandler.fParsingThread.store(std::thread::id()); }
        cRelationSpecHandler& fHandler;
    } parseScope(*this);

    removeListeners(iSyncHandle);
    const char* position = iSpec;
    cFieldReader reader(position, iSpec);
    bool immediate = false;
    if (*position == 'I')
    {
        immediate = true;
        ++position;
        reader.expectSpace(719);
    }
    cRelation* lastModulator = nullptr;
    const uint32_t objectCount = static_cast<uint32_t>(fStore->getNumObjects());
    while (*position != '\0')
    {
        if (fCount >= kMaxRelationsPerSpec)
            THROW(std::runtime_error("relationSpecUpdated()  fCount >= kMaxRelationsPerSpec"));
        bool direct = false;
        if (*position == 'D')
        {
            direct = true;
            ++position;
        }
        const char kind = *position;
        if (kind == '\0' || std::strchr(kKinds, kind) == nullptr)
            THROW(std::runtime_error(std::string("No such operand relationSpecUpdated, spec=") +
                                     (kind == '\0' ? "" : position + 1)));
        ++position;
        cRelation& relation = fRelations[fCount];
        relation.fKind = kind;
        // The ids this relation reads or writes, checked against the store before anything is registered.
        uint32_t usedIds[8];
        int usedCount = 0;
        auto id = [&](uint32_t iValue) {
            usedIds[usedCount++] = iValue;
            return iValue;
        };
        switch (kind)
        {
        case 'A':
        case 'a':
        case 'm':
        case 'n':
        case 'o':
        case 'p':
            reader.expectSpace(812);
            relation.fSourceA = id(reader.field(814));
            relation.fSourceB = id(reader.field(816));
            relation.fOutput = id(reader.field(818));
            break;
        case 'X':
            reader.expectSpace(812);
            relation.fSourceA = id(reader.field(814));
            relation.fP[0].fId = id(reader.field(816));
            relation.fP[1].fId = id(reader.field(818));
            break;
        case 'M':
            reader.expectSpace(812);
            relation.fSourceA = id(reader.field(814));
            relation.fSourceB = id(reader.field(816));
            relation.fP[0].fId = id(reader.field(818));
            relation.fOutput = id(reader.field(832));
            relation.fP[1].fFloat = reader.fixed(834);
            relation.fP[2].fFloat = reader.fixed(836);
            relation.fP[3].fFloat = reader.fixed(838);
            break;
        case 'c':
        case 'k':
        case 'l':
        case 's':
        case 't':
        case 'S':
        case 'U':
            reader.expectSpace(755);
            relation.fSourceA = id(reader.field(757));
            relation.fOutput = id(reader.field(759));
            break;
        case 'q':
            reader.expectSpace(755);
            relation.fSourceA = id(reader.field(757));
            relation.fOutput = id(reader.field(759));
            relation.fP[0].fFloat = reader.fixed(779);
            break;
        case 'K':
            reader.expectSpace(755);
            relation.fSourceA = id(reader.field(757));
            relation.fOutput = id(reader.field(759));
            relation.fP[1].fFloat = reader.fixed(764);
            relation.fP[0].fFloat = reader.fixed(766);
            relation.fP[3].fFloat = reader.fixed(768);
            relation.fP[2].fFloat = reader.fixed(770);
            break;
        case 'C':
            reader.expectSpace(755);
            relation.fSourceA = id(reader.field(757));
            relation.fOutput = id(reader.field(759));
            relation.fP[0].fId = id(reader.field(792));
            relation.fP[1].fInt = reader.index(794);
            break;
        case 'F':
            reader.expectSpace(886);
            relation.fSourceA = id(reader.field(888));
            relation.fOutput = id(reader.field(890));
            relation.fP[0].fFloat = reader.fixed(892);
            relation.fP[2].fFloat = reader.fixed(894);
            relation.fP[1].fFloat = reader.fixed(896);
            relation.fP[3].fFloat = reader.fixed(898);
            relation.fP[4].fFloat = reader.fixed(900);
            break;
        case 'f':
            reader.expectSpace(859);
            relation.fSourceA = id(reader.field(861));
            relation.fP[0].fFloat = reader.fixed(863);
            relation.fP[1].fFloat = reader.fixed(865);
            relation.fOutput = id(reader.field(867));
            relation.fP[2].fFloat = reader.fixed(869);
            relation.fP[3].fFloat = reader.fixed(871);
            relation.fP[4].fFloat = reader.fixed(873);
            break;
        case 'N':
        case 'O':
        {
            reader.expectSpace(914);
            relation.fOutput = id(reader.field(916));
            relation.fSourceA = id(reader.field(918));
            relation.fSourceB = id(reader.field(920));
            relation.fP[1].fId = id(reader.field(922));
            relation.fP[0].fId = id(reader.field(924));
            const uint32_t reset = reader.field(926);
            relation.fP[2].fId = (reset & 0x80000000u) != 0 ? kNoId : id(reset);
            break;
        }
        case 'b':
            reader.expectSpace(959);
            relation.fSourceA = id(reader.field(961));
            relation.fSourceB = id(reader.field(963));
            relation.fOutput = id(reader.field(965));
            relation.fP[0].fId = id(reader.field(967));
            break;
        default:  // 'y'
            reader.expectSpace(743);
            break;
        }
        // The store indexes by id without a check of its own.
        for (int i = 0; i < usedCount; ++i)
            if (usedIds[i] >= objectCount)
            {
                char text[16];
                std::snprintf(text, sizeof text, "%X", usedIds[i]);
                THROW(std::runtime_error(std::string("relationSpecUpdated() no Model object ") + text +
                                         ", spec=" + iSpec));
            }

        if (kind == 'S')
            relation.fMetaData = readMetaOf(*fStore, relation.fSourceA);
        else if (kind == 'U')
            relation.fMetaData = readMetaOf(*fStore, relation.fOutput);
        else if (kind == 'N' || kind == 'O')
        {
            relation.fSeed = fCount;
            relation.fLastRate = -1.0f;
            relation.fP[3].fFloat = 0.0f;
            relation.fP[4].fInt = 0;
            relation.fModulator.reset(fCount);
            relation.fNext = nullptr;
            if (lastModulator != nullptr)
                lastModulator->fNext = &relation;
            else
                fModulators = &relation;
            lastModulator = &relation;
        }

        uint32_t listened[6];
        const int listenedCount = listenedIds(relation, listened);
        for (int i = 0; i < listenedCount; ++i)
            fStore->addListener(iSyncHandle, static_cast<int>(listened[i]), fCount, this, direct);
        if (immediate)
            evaluate(fCount);
        ++fCount;
    }
}

void cRelationSpecHandler::objectChanged(int, int iUserId, Model::cNotificationItem*)
{
    cEvaluationCount counted(fActiveEvaluations);
    const std::thread::id parser = fParsingThread.load();
    if (parser != std::thread::id() && parser != std::this_thread::get_id())
        return;  // the relations are being replaced
    if (iUserId < 0 || iUserId >= fCount)
        return;
    struct cNesting
    {
        cNesting() { ++tDirectNesting; }
        ~cNesting() { --tDirectNesting; }
    } nesting;
    if (tDirectNesting > kMaxDirectNesting)
    {
        LOG_ERROR("relation %d of spec object %d: direct relations feed each other more than %d deep, stopped",
                  iUserId, fSpecObject, kMaxDirectNesting);
        return;
    }
    evaluate(iUserId);
}

void cRelationSpecHandler::writeOutput(uint32_t iId, float iValue)
{
    if (!std::isfinite(iValue))
    {
        LOG_DEBUG("=> %s not set: the relation gave no finite value", fStore->getName(static_cast<int>(iId)));
        return;
    }
    fStore->setFloat(static_cast<int>(iId), iValue);
}

void cRelationSpecHandler::evaluate(int iIndex)
{
    cRelation& r = fRelations[iIndex];
    const float a = valueOf(r.fSourceA);
    switch (r.fKind)
    {
    case 'A':
    case 'a':
        writeOutput(r.fOutput, a + valueOf(r.fSourceB));
        break;
    case 'm':
        writeOutput(r.fOutput, a * valueOf(r.fSourceB));
        break;
    case 'n':
        writeOutput(r.fOutput, valueOf(r.fSourceB) * (a - 0.5f) + 0.5f);
        break;
    case 'o':
        writeOutput(r.fOutput, 2.0f * (a - 0.5f) * (valueOf(r.fSourceB) - 0.5f) + 0.5f);
        break;
    case 'p':
    {
        const float b = valueOf(r.fSourceB);
        writeOutput(r.fOutput, 1.0f - b + a * b);
        break;
    }
    case 'c':
        writeOutput(r.fOutput, a);
        break;
    case 'C':
    {
        const float selector = valueOf(r.fP[0].fId);
        if (std::isfinite(selector) && std::fabs(selector) < 2147483648.0f &&
            static_cast<int32_t>(selector) == r.fP[1].fInt)
            writeOutput(r.fOutput, a);
        break;
    }
    case 'X':
        writeOutput(r.fP[0].fId, a < 0.5f ? 1.0f : 2.0f * (1.0f - a));
        writeOutput(r.fP[1].fId, a > 0.5f ? 1.0f : 2.0f * a);
        break;
    case 'M':
        writeOutput(r.fOutput, bendUnlessStraight(a, r.fP[1].fFloat) *
                                   bendUnlessStraight(valueOf(r.fSourceB), r.fP[2].fFloat) *
                                   bendUnlessStraight(valueOf(r.fP[0].fId), r.fP[3].fFloat));
        break;
    case 'F':
    {
        const float start = r.fP[0].fFloat;
        const float middle = r.fP[2].fFloat;
        const float end = r.fP[1].fFloat;
        if (a < 0.5f)
            writeOutput(r.fOutput, start + (middle - start) * bendCurve(2.0f * a, r.fP[3].fFloat));
        else
            writeOutput(r.fOutput, middle + (end - middle) * bendCurve(2.0f * (a - 0.5f), r.fP[4].fFloat));
        break;
    }
    case 'f':
    {
        const float inLow = r.fP[0].fFloat;
        const float inHigh = r.fP[1].fFloat;
        const float outLow = r.fP[2].fFloat;
        const float outHigh = r.fP[3].fFloat;
        if (inHigh == inLow)
        {
            writeOutput(r.fOutput, outLow);  // an empty input range has no slope to follow
            break;
        }
        const float t = clampToRange((a - inLow) / (inHigh - inLow), 0.0f, 1.0f);
        writeOutput(r.fOutput, outLow + (outHigh - outLow) * bendCurve(t, r.fP[4].fFloat));
        break;
    }
    case 'K':
    {
        float u = 0.0f;
        float g = 0.0f;
        if (a < 0.5f)
        {
            u = 0.5f * bendCurve(2.0f * a, 1.0f - r.fP[3].fFloat);
            g = -r.fP[1].fFloat;
        }
        else
        {
            u = 0.5f + 0.5f * bendCurve(2.0f * (a - 0.5f), r.fP[2].fFloat);
            g = r.fP[0].fFloat;
        }
        writeOutput(r.fOutput, std::pow(10.0f, 2.0f * g * (u - 0.5f) * 0.05f));
        break;
    }
    case 'k':
    {
        if (a < 0.005f)
            writeOutput(r.fOutput, 0.0f);
        else
        {
            const float x = clampToRange(a, 0.0f, 4.0f);
            writeOutput(r.fOutput, std::pow(10.0f, (18.0f * x - 7.0f - 1.0f / x) * 0.05f));
        }
        break;
    }
    case 'l':
    {
        if (a < 4.51e-11f)
            writeOutput(r.fOutput, 0.0f);
        else
        {
            const float d = clampToRange(20.0f * std::log10(a), -600.0f, 10.0f);
            writeOutput(r.fOutput, (std::sqrt(d * d + 14.0f * d + 121.0f) + d + 7.0f) * 0.027777778f);
        }
        break;
    }
    case 's':
    {
        if (a < 0.01f)
            writeOutput(r.fOutput, 0.0f);
        else
        {
            const float x = clampToRange(a, 0.0f, 4.0f);
            writeOutput(r.fOutput, std::pow(10.0f, (40.0f * x - 29.0f - 1.0f / x) * 0.05f));
        }
        break;
    }
    case 't':
    {
        if (a < 3.72e-7f)
            writeOutput(r.fOutput, 0.0f);
        else
        {
            const float d = clampToRange(20.0f * std::log10(a), -600.0f, 10.0f);
            writeOutput(r.fOutput, (std::sqrt(d * d + 58.0f * d + 1001.0f) + d + 29.0f) * 0.0125f);
        }
        break;
    }
    case 'q':
    {
        const double step = r.fP[0].fFloat;
        const double value = step >= 1.0 ? std::trunc(step * a + 0.5) : step * std::trunc(static_cast<double>(a) + 0.5);
        writeOutput(r.fOutput, static_cast<float>(value));
        break;
    }
    case 'S':
        writeOutput(r.fOutput, r.fMetaData ? r.fMetaData->scale(a) : a);
        break;
    case 'U':
        writeOutput(r.fOutput, r.fMetaData ? r.fMetaData->unscale(a) : a);
        break;
    case 'b':
    {
        const float b = valueOf(r.fSourceB);
        const float m = valueOf(r.fP[0].fId);
        float v = 0.0f;
        if (m <= 0.25f)
            v = clampToRange((1.0f + b) * a, 0.0f, 1.0f);
        else if (m <= 0.5f)
            v = clampToRange((1.0f - b) * a, 0.0f, 1.0f);
        else if (m <= 0.6f)
            v = clampToRange(a * b, 0.0f, 1.0f);
        else if (m <= 0.75f)
            v = clampToRange(a + b, 0.0f, 1.0f);
        else if (m <= 0.85f)
            v = clampToRange(a + b, -1.0f, 1.0f);
        else if (m <= 0.9f)
        {
            v = a - b;
            if (v < 0.1f * a)
                v = 0.1f * a;
            if (v > a)
                v = a;
        }
        else if (m <= 0.95f)
        {
            v = (1.0f + clampToRange(b, 0.0f, 1.0f)) * a;
            if (v < 0.0f)
                v = 0.0f;
            if (v > a)
                v = a;
        }
        else
            v = clampToRange(a - b, 0.0f, 1.0f);
        writeOutput(r.fOutput, v);
        break;
    }
    case 'N':
    case 'O':
        r.fLastRate = -1.0f;
        if (r.fP[2].fId != kNoId)
        {
            const float reset = valueOf(r.fP[2].fId);
            if (reset != r.fP[3].fFloat)
            {
                r.fP[3].fFloat = reset;
                r.fP[4].fInt = 1;
            }
        }
        break;
    default:  // 'y'
        break;
    }
    if (isTraceEnabled() && r.fOutput != kNoId && r.fOutput < static_cast<uint32_t>(fStore->getNumObjects()))
        LOG_DEBUG("=> %s set to %f", fStore->getName(static_cast<int>(r.fOutput)),
                  static_cast<double>(fStore->getFloat(static_cast<int>(r.fOutput))));
}
