#pragma once
// Scoped trace lines with braces and indentation, and named log contexts that tag every line
// the thread writes while they live. Both rely on strictly nested lifetimes on one thread.

#include "LogUtils.h"

#include <cstdint>
#include <memory>

namespace Model
{
    class iStore;
}
struct cLogContextCounterMap;  // CountedLogContext.h

class cTraceScope
{
public:
    cTraceScope(bool iActive, unsigned iLevel) : fActive(iActive), fLevel(static_cast<uint8_t>(iLevel)) {}
    ~cTraceScope();
    cTraceScope(const cTraceScope&) = delete;
    cTraceScope& operator=(const cTraceScope&) = delete;

    void begin(const char* iFormat, ...) __attribute__((format(printf, 2, 3)));
    void beginText(const char* iText);

private:
    bool fActive;
    uint8_t fLevel;
};

// An always-active INFO scope, and a DEBUG scope active only while the trace flag is set.
#define TRACE_SCOPE_INFO(text)                                                                                         \
    cTraceScope traceScope_(true, eLogLevel_Info);                                                                     \
    traceScope_.beginText(text)
#define TRACE_SCOPE_DEBUG(text)                                                                                        \
    cTraceScope traceScope_(isTraceEnabled(), eLogLevel_Debug);                                                        \
    traceScope_.beginText(text)

class cLogContext
{
public:
    struct tName
    {
        char fText[32];
    };
    explicit cLogContext(const tName& iName);
    explicit cLogContext(const char* iName);
    // The counted form: numbers the entries of a call site per store and keeps the count in the
    // store's object named like the context (CountedLogContext.h).
    cLogContext(const std::shared_ptr<Model::iStore>& iStore, cLogContextCounterMap& ioSiteMap, const char* iName);
    ~cLogContext();
    cLogContext(const cLogContext&) = delete;
    cLogContext& operator=(const cLogContext&) = delete;

    // The list element the log writer walks; the counted variant fills the count and instance.
    char fName[32];
    cLogContext* fNext = nullptr;
    bool fCounted = false;
    uint32_t fCount = 0;
    int32_t fInstance = -1;

protected:
    cLogContext();  // for the counted variant: links itself once its name is set
    void link();
};

namespace QVR::LogDetail
{
    // Per-thread state shared by the writer and the scopes.
    int32_t& threadTraceDepth();
    cLogContext*& threadContextHead();
}
