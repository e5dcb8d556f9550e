#pragma once
// The platform layer's exception types and the throw convention every throw site follows.

#include "DebugAids.h"
#include "LogUtils.h"
#include "TraceScope.h"

#include <exception>
#include <ios>
#include <stdexcept>
#include <string>

class xQZException : public std::exception
{
public:
    explicit xQZException(const std::string& iMessage);
    explicit xQZException(const char* iMessage);
    xQZException(const xQZException&) = default;  // copying logs nothing
    ~xQZException() override = default;
    const char* what() const noexcept override { return fMessage.c_str(); }

protected:
    std::string fMessage;
};

// iText + " failed with error code: " + the code; the code is errno at construction unless given.
class xQZWinErrorException : public xQZException
{
public:
    explicit xQZWinErrorException(const std::string& iText);
    xQZWinErrorException(const std::string& iText, int32_t iCode);
};

class xQZEOFException : public xQZException
{
public:
    explicit xQZEOFException(const char* iMessage) : xQZException(iMessage) {}
};

class xQZFormatException : public xQZException
{
public:
    explicit xQZFormatException(const char* iMessage) : xQZException(iMessage) {}
    explicit xQZFormatException(const std::string& iMessage) : xQZException(iMessage) {}
};

// Thrown by the bounded little-endian readers and writers; always "End of file error".
class xEOFException : public std::runtime_error
{
public:
    xEOFException() : std::runtime_error("End of file error") {}
    explicit xEOFException(const char*) : std::runtime_error("End of file error") {}
};

namespace QVR
{
    class xFilesystemError : public std::exception
    {
    public:
        xFilesystemError(const std::string& iOperation, const std::wstring& iPath, int iErrorCode);
        xFilesystemError(const std::string& iOperation, const std::wstring& iPath, int iErrorCode,
                         const std::ios_base::failure& iFailure);
        const char* what() const noexcept override { return fMessage.c_str(); }
        int errorCode() const { return fErrorCode; }

    private:
        std::string fMessage;
        int fErrorCode = 0;
    };

    // The system's text for an errno value ("" when it has none).
    std::string systemErrorText(int iErrorCode);
}

namespace QVR::ThrowDetail
{
    void logThrowSite(const char* iExpressionText, const char* iFile, int iLine);
    void logCaughtWhat(const char* iWhat);
}

// THROW(E): traces "Exception thrown", logs "Exception <E> thrown at file:line" and the stack, then
// throws E; a thrown object not derived from std::exception becomes a std::runtime_error.
#define THROW(E)                                                                                                       \
    do                                                                                                                 \
    {                                                                                                                  \
        cTraceScope throwScope_(true, eLogLevel_Info);                                                                 \
        throwScope_.beginText("Exception thrown");                                                                     \
        ::QVR::ThrowDetail::logThrowSite(#E, __FILE__, __LINE__);                                                      \
        traceStack();                                                                                                  \
        try                                                                                                            \
        {                                                                                                              \
            throw E;                                                                                                   \
        }                                                                                                              \
        catch (const std::exception& throwCaught_)                                                                     \
        {                                                                                                              \
            ::QVR::ThrowDetail::logCaughtWhat(throwCaught_.what());                                                    \
            throw E;                                                                                                   \
        }                                                                                                              \
        catch (...)                                                                                                    \
        {                                                                                                              \
            throw std::runtime_error("Error - must throw a std::exception derived object");                            \
        }                                                                                                              \
    } while (0)

// Catch-all sites: rethrows std::exception as is, anything else as the runtime_error above.
#define RETHROW_AS_STD_EXCEPTION()                                                                                     \
    try                                                                                                                \
    {                                                                                                                  \
        throw;                                                                                                         \
    }                                                                                                                  \
    catch (const std::exception&)                                                                                      \
    {                                                                                                                  \
        throw;                                                                                                         \
    }                                                                                                                  \
    catch (...)                                                                                                        \
    {                                                                                                                  \
        throw std::runtime_error("Error - must throw a std::exception derived object");                                \
    }
