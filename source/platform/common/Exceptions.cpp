#include "Exceptions.h"

#include "platform/os/SystemError.h"

#include <juce_core/juce_core.h>

#include <system_error>

xQZException::xQZException(const std::string& iMessage) : fMessage(iMessage)
{
    logPrintf(eLogLevel_Error, "Exception: %s", fMessage.c_str());
}

xQZException::xQZException(const char* iMessage) : xQZException(std::string(iMessage ? iMessage : "")) {}

namespace
{
    std::string winErrorMessage(const std::string& iText, int32_t iCode)
    {
        return iText + " failed with error code: " + std::to_string(iCode);
    }
}

xQZWinErrorException::xQZWinErrorException(const std::string& iText)
    : xQZException(winErrorMessage(iText, static_cast<int32_t>(QVR::OS::lastErrorCode())))
{
}

xQZWinErrorException::xQZWinErrorException(const std::string& iText, int32_t iCode)
    : xQZException(winErrorMessage(iText, iCode))
{
}

namespace QVR
{
    std::string systemErrorText(int iErrorCode)
    {
        std::string text = QVR::OS::errorText(iErrorCode);
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
            text.pop_back();
        return text;
    }

    namespace
    {
        std::string filesystemMessage(const std::string& iOperation, const std::wstring& iPath, int iErrorCode)
        {
            std::string message = "xFilesystemError: " + iOperation;
            if (!iPath.empty())
                message += " : " + juce::String(iPath.c_str()).toStdString();
            if (iErrorCode != 0)
            {
                const std::string text = systemErrorText(iErrorCode);
                if (!text.empty())
                    message += " : " + text;
                message += " [" + std::to_string(iErrorCode) + "]";
            }
            return message;
        }

        std::string describeFailure(const std::ios_base::failure& iFailure)
        {
            const std::error_code& code = iFailure.code();
            return std::string(" [ std::ios_base::failure - what: \"") + iFailure.what() + "\", code: {message: \"" +
                   code.message() + "\", value: " + std::to_string(code.value()) + ", category: \"" +
                   code.category().name() + "\"} ]";
        }
    }

    xFilesystemError::xFilesystemError(const std::string& iOperation, const std::wstring& iPath, int iErrorCode)
        : fMessage(filesystemMessage(iOperation, iPath, iErrorCode)), fErrorCode(iErrorCode)
    {
    }

    xFilesystemError::xFilesystemError(const std::string& iOperation, const std::wstring& iPath, int iErrorCode,
                                       const std::ios_base::failure& iFailure)
        : fMessage(filesystemMessage(iOperation + describeFailure(iFailure), iPath, iErrorCode)), fErrorCode(iErrorCode)
    {
    }
}

namespace QVR::ThrowDetail
{
    void logThrowSite(const char* iExpressionText, const char* iFile, int iLine)
    {
        // The expression is an argument, so a '%' in it is printed, not interpreted.
        logPrintf(eLogLevel_Error, "Exception %s thrown at %s:%d", iExpressionText, iFile, iLine);
    }

    void logCaughtWhat(const char* iWhat) { logPrintf(eLogLevel_Error, "%s", iWhat); }
}
