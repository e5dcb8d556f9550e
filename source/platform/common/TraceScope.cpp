#include "TraceScope.h"

#include <cstring>

cTraceScope::~cTraceScope()
{
    if (!fActive)
        return;
    --QVR::LogDetail::threadTraceDepth();
    if (isAnyTraceEnabled())
        logText(fLevel, "}");
}

void cTraceScope::begin(const char* iFormat, ...)
{
    if (!fActive)
        return;
    if (isAnyTraceEnabled())
    {
        va_list args;
        va_start(args, iFormat);
        logPrintfV(fLevel, iFormat, args);
        va_end(args);
        logText(fLevel, "{");
    }
    ++QVR::LogDetail::threadTraceDepth();
}

void cTraceScope::beginText(const char* iText) { begin("%s", iText); }

cLogContext::cLogContext() { std::memset(fName, 0, sizeof(fName)); }

cLogContext::cLogContext(const tName& iName)
{
    std::memcpy(fName, iName.fText, sizeof(fName));
    fName[sizeof(fName) - 1] = 0;
    link();
}

cLogContext::cLogContext(const char* iName)
{
    std::memset(fName, 0, sizeof(fName));
    if (iName)
        std::strncpy(fName, iName, sizeof(fName) - 1);
    link();
}

void cLogContext::link()
{
    fNext = nullptr;
    cLogContext*& head = QVR::LogDetail::threadContextHead();
    if (!head)
    {
        head = this;
        return;
    }
    cLogContext* last = head;
    while (last->fNext)
        last = last->fNext;
    last->fNext = this;
}

cLogContext::~cLogContext()
{
    // Lifetimes nest, so the element to remove is the last of the thread's list.
    cLogContext*& head = QVR::LogDetail::threadContextHead();
    if (!head)
        return;
    if (!head->fNext)
    {
        head = nullptr;
        return;
    }
    cLogContext* beforeLast = head;
    while (beforeLast->fNext->fNext)
        beforeLast = beforeLast->fNext;
    beforeLast->fNext = nullptr;
}
