// Script-driven libcurl transfers on pooled handles of the HTTP state.

#include "CurlBridge.h"

#include "RedirectGuard.h"
#include "SecretMasking.h"
#include "TavrinHTTP.h"
#include "platform/common/Exceptions.h"
#include "platform/common/LogUtils.h"
#include "platform/common/TraceScope.h"
#include "tavrin/globals/TavrinGlobalsInterface.h"

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

// A path inside the user domain. refuseUnlessAllowed asks only whether the resource exists; its
// content is not read.
const char* const QVR::kCurlBridgeInsecureSwitchFile = "Settings/allow_insecure_curl_options.txt";

std::string QVR::sha256Base64(const void* iData, size_t iSize)
{
    const juce::SHA256 digest(iData, iSize);
    const juce::MemoryBlock raw = digest.getRawData();
    // The 32 digest bytes become 44 characters, the last of them "=" padding. perform compares
    // this text character for character, so a digest in hex or without its padding does not match.
    return juce::Base64::toBase64(raw.getData(), raw.getSize()).toStdString();
}

namespace
{
    const char* const kAllowedProtocols = "http,https";

    // Options that would let a script trust any peer or leave http and https. Verification options
    // are refused only when switched off; the others whatever their value.
    const CURLoption kVerifyOptions[] = {
        CURLOPT_SSL_VERIFYPEER,       CURLOPT_SSL_VERIFYHOST,     CURLOPT_PROXY_SSL_VERIFYPEER,
        CURLOPT_PROXY_SSL_VERIFYHOST, CURLOPT_DOH_SSL_VERIFYPEER, CURLOPT_DOH_SSL_VERIFYHOST,
    };
    // The deprecated bit-mask forms of the protocol options still widen the protocols.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const CURLoption kGuardedOptions[] = {
        CURLOPT_CAINFO,        CURLOPT_CAPATH,              CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH,
        CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_PROTOCOLS,    CURLOPT_REDIR_PROTOCOLS,
    };
#pragma GCC diagnostic pop

    template <size_t N>
    bool isOneOf(CURLoption iOption, const CURLoption (&iList)[N])
    {
        return std::find(std::begin(iList), std::end(iList), iOption) != std::end(iList);
    }

    // The write callback libcurl runs for each piece that arrives, so the body grows in arrival
    // order. It has to return the full byte count, since libcurl aborts the transfer with a write
    // error on a different one.
    size_t appendToBody(char* iData, size_t iSize, size_t iCount, void* iBody)
    {
        auto* body = static_cast<std::vector<uint8_t>*>(iBody);
        const size_t bytes = iSize * iCount;
        body->insert(body->end(), reinterpret_cast<const uint8_t*>(iData), reinterpret_cast<const uint8_t*>(iData) + bytes);
        return bytes;
    }

    // iFor completes the message, as in "no services object to read the request body". The
    // returned pointer shares ownership, so the object outlives the call made through it.
    std::shared_ptr<iTavrinGlobals> requireGlobals(const char* iFor)
    {
        std::shared_ptr<iTavrinGlobals> globals = getTavrinGlobals();
        if (!globals)
        {
            const std::string text = std::string("curl bridge: no services object to ") + iFor;
            THROW(std::runtime_error(text));
        }
        return globals;
    }

    // Options go to the handle as soon as the script sets them; header lines and the save and send
    // settings wait in fields until perform uses them. All of them outlast a transfer, so a second
    // perform repeats them unless a setter changed them. Nothing here locks, and a libcurl easy
    // handle must not be used by two threads at once.
    class cCurlBridge : public iCurlBridge
    {
    public:
        explicit cCurlBridge(std::shared_ptr<iTavrinHTTPGlobalState> iState) : fState(std::move(iState))
        {
            if (!fState)
                THROW(std::runtime_error("curl bridge: no HTTP state"));
            fHandle = fState->acquireHandle();
            if (!fHandle)
                THROW(std::runtime_error("curl bridge: libcurl could not create a handle"));
            // A script's URL or redirect must never reach file:// or any other scheme.
            checked(curl_easy_setopt(fHandle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols));
            // libcurl keeps a separate protocol list for redirects, so limiting the first request
            // alone would not cover them. perform sets this one again for the URL in use.
            checked(curl_easy_setopt(fHandle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols));
        }

        ~cCurlBridge() override
        {
            // The reset comes first because the handle still points at the header list and at
            // buffers of this object. It drops every option, so the next user of the pooled handle
            // inherits none, while libcurl keeps the open connections for reuse.
            curl_easy_reset(fHandle);
            curl_slist_free_all(fHeaders);
            fState->releaseHandle(fHandle);
        }

        cCurlBridge(const cCurlBridge&) = delete;
        cCurlBridge& operator=(const cCurlBridge&) = delete;

        void appendHeader(const std::string& iLine) override
        {
            // On failure libcurl returns null and leaves the old list intact. Keeping the result
            // apart from fHeaders until it is checked means the destructor can still free the
            // lines added before.
            curl_slist* extended = curl_slist_append(fHeaders, iLine.c_str());
            if (!extended)
                THROW(std::runtime_error("curl bridge: could not append header line"));
            fHeaders = extended;
        }

        int32_t setOptionLong(const std::string& iName, int32_t iValue) override
        {
            const curl_easyoption* option = lookUp(iName);
            // curl_easy_setopt is variadic and cannot check its argument, so the type libcurl
            // publishes for the option is compared before a value is passed.
            if (option->type != CURLOT_LONG)
                throwInvalidType(iName);
            // libcurl reads a long from the variadic arguments, so the 32-bit value is widened
            // first.
            long value = iValue;
            // With tracing on, a script that sets VERBOSE to 0 still gets 1; a value such as 5
            // also becomes 1.
            if (option->id == CURLOPT_VERBOSE)
                value = (iValue != 0 || isTraceEnabled()) ? 1 : 0;
            // The test uses libcurl's id rather than the script's text, because the name lookup
            // ignores case. SSL_VERIFYPEER with 1 passes here, with 0 it needs the switch file;
            // PROTOCOLS needs it with either.
            if (isOneOf(option->id, kGuardedOptions) || (value == 0 && isOneOf(option->id, kVerifyOptions)))
                refuseUnlessAllowed(option->name);
            const int32_t result = checked(curl_easy_setopt(fHandle, option->id, value));
            noteOption(option->id);
            return result;
        }

        int32_t setOptionString(const std::string& iName, const std::string& iValue) override
        {
            const curl_easyoption* option = lookUp(iName);
            // Taken before the type test because libcurl lists this option as an object pointer,
            // not as a string, and the test below would reject it.
            if (option->id == CURLOPT_COPYPOSTFIELDS)
            {
                // The size first, so libcurl copies every byte, zero bytes included.
                checked(curl_easy_setopt(fHandle, CURLOPT_POSTFIELDSIZE, static_cast<long>(iValue.size())));
                const int32_t result = checked(curl_easy_setopt(fHandle, CURLOPT_COPYPOSTFIELDS, iValue.data()));
                fHasBody = true;
                return result;
            }
            if (option->type != CURLOT_STRING)
                throwInvalidType(iName);
            if (isOneOf(option->id, kGuardedOptions))
                refuseUnlessAllowed(option->name);
            // libcurl copies string options, so iValue need not outlive the call.
            const int32_t result = checked(curl_easy_setopt(fHandle, option->id, iValue.c_str()));
            // Kept because perform derives the allowed redirect protocols from the URL. A URL that
            // libcurl rejected has thrown above and does not replace the old one.
            if (option->id == CURLOPT_URL)
                fUrl = iValue;
            noteOption(option->id);
            return result;
        }

        void setSaveTarget(const std::string& iDomain, const std::string& iPath) override
        {
            fSaveDomain = iDomain;
            fSavePath = iPath;
        }
        void setSaveHash(const std::string& iDigest) override { fSaveHash = iDigest; }
        void setSendSource(const std::string& iDomain, const std::string& iPath) override
        {
            fSendDomain = iDomain;
            fSendPath = iPath;
        }
        void setSendHash(const std::string& iDigest) override { fSendHash = iDigest; }

        // Its failures go to the script as they are, without a throw-site report.
        int32_t perform(std::vector<uint8_t>& oBody) override
        {
            oBody.clear();
            // libcurl need not write a message for every failure; without this, the text of an
            // earlier one could appear in the exception below.
            fErrorBuffer[0] = '\0';
            curl_easy_setopt(fHandle, CURLOPT_ERRORBUFFER, fErrorBuffer);
            // libcurl stores the pointer and not a copy, so the list is handed over once it is
            // complete. A null list leaves libcurl's own headers in place.
            curl_easy_setopt(fHandle, CURLOPT_HTTPHEADER, fHeaders);
            curl_easy_setopt(fHandle, CURLOPT_WRITEDATA, &oBody);
            curl_easy_setopt(fHandle, CURLOPT_WRITEFUNCTION, &appendToBody);

            // A domain without a path, or a path without a domain, counts as no source.
            if (!fSendDomain.empty() && !fSendPath.empty())
            {
                fSendBytes.clear();
                requireGlobals("read the request body")
                    ->getRawResource(fSendDomain.c_str(), fSendPath.c_str(), false, fSendBytes);
                // Checked before the transfer starts, so a resource that does not match its digest
                // is never sent.
                if (!fSendHash.empty() && fSendHash != QVR::sha256Base64(fSendBytes.data(), fSendBytes.size()))
                    throw std::runtime_error("fSendHash does not match actual hash");
                curl_easy_setopt(fHandle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(fSendBytes.size()));
                // This option makes the request a POST and does not copy the bytes, which is why
                // they sit in a member. It also replaces a body the script gave through
                // COPYPOSTFIELDS.
                curl_easy_setopt(fHandle, CURLOPT_POSTFIELDS, fSendBytes.data());
            }

            // Redirects of an https transfer stay on https, unless the developer switch let the
            // script choose them; a body never follows a redirect to another origin.
            if (!fRedirectProtocolsChosen)
                curl_easy_setopt(fHandle, CURLOPT_REDIR_PROTOCOLS_STR, QVR::redirectProtocolsFor(fUrl));
            QVR::cRedirectGuard guard;
            // A body can come from the COPYPOSTFIELDS option or from the send source, and either
            // one calls for the guard.
            if (fHasBody || !fSendBytes.empty())
                guard.attach(fHandle);

            const CURLcode result = curl_easy_perform(fHandle);
            // The guard ends with this call but the handle lives on, so the header callback and
            // its data pointer are cleared before anything below can throw.
            curl_easy_setopt(fHandle, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(nullptr));
            curl_easy_setopt(fHandle, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
            // Tested before the libcurl result, so that a refused redirect is reported with its
            // target and not as a general transfer error.
            if (guard.refusedRedirect())
                throw std::runtime_error("redirect to " + QVR::maskSecrets(guard.refusedTarget()) +
                                         " not followed: the request's body is not sent to another host");
            if (result != CURLE_OK)
                throw std::runtime_error(std::string("curl_easy_perform error code: ") + curl_easy_strerror(result) +
                                         " with message " + fErrorBuffer);

            long responseCode = 0;
            // An HTTP status such as 404 is a completed transfer to libcurl unless the script set
            // FAILONERROR, so it is returned to the caller and not thrown.
            curl_easy_getinfo(fHandle, CURLINFO_RESPONSE_CODE, &responseCode);

            if (!fSaveDomain.empty() && !fSavePath.empty())
            {
                // A mismatch throws before anything is stored, though oBody already holds the
                // received bytes.
                if (!fSaveHash.empty() && fSaveHash != QVR::sha256Base64(oBody.data(), oBody.size()))
                    throw std::runtime_error("hash mismatch on downloaded file");
                // The store takes a 32-bit count: a larger body would be cut short without a word.
                if (oBody.size() > std::numeric_limits<uint32_t>::max())
                    throw std::runtime_error("curl bridge: body of " + std::to_string(oBody.size()) +
                                             " bytes is too large to store as " + fSaveDomain + ":" + fSavePath);
                // The cast cannot lose bits after the check above; a body of 4294967296 bytes
                // would otherwise be passed as 0.
                requireGlobals("store the response body")
                    ->saveRawResource(fSaveDomain.c_str(), fSavePath.c_str(), false, oBody.data(),
                                      static_cast<uint32_t>(oBody.size()), false);
            }
            return static_cast<int32_t>(responseCode);
        }

    private:
        static const curl_easyoption* lookUp(const std::string& iName)
        {
            const curl_easyoption* option = curl_easy_option_by_name(iName.c_str());
            if (!option)
            {
                const std::string text = "Unknown curl option " + iName;
                THROW(std::runtime_error(text));
            }
            return option;
        }

        // What the redirect rules need to know of the options a script set.
        void noteOption(CURLoption iOption)
        {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            // Both options are guarded, so this point is reached only when the switch file allowed
            // them and libcurl took the value. From then on perform leaves the script's choice
            // alone.
            if (iOption == CURLOPT_REDIR_PROTOCOLS_STR || iOption == CURLOPT_REDIR_PROTOCOLS)
                fRedirectProtocolsChosen = true;
#pragma GCC diagnostic pop
        }

        [[noreturn]] static void throwInvalidType(const std::string& iName)
        {
            const std::string text = "Invalid type for curl option " + iName;
            THROW(std::runtime_error(text));
        }

        // Throws on every code but CURLE_OK, so the setters that return its result can only return
        // 0.
        static int32_t checked(CURLcode iResult)
        {
            if (iResult != CURLE_OK)
            {
                const std::string text = std::string("curl returned error ") + curl_easy_strerror(iResult);
                THROW(std::runtime_error(text));
            }
            return static_cast<int32_t>(iResult);
        }

        static void refuseUnlessAllowed(const char* iOptionName)
        {
            // Without a services object the switch cannot be looked up and the option is refused.
            // The lookup is repeated for each such option, so adding or removing the file takes
            // effect at the next one.
            std::shared_ptr<iTavrinGlobals> globals = getTavrinGlobals();
            if (globals && globals->resourceExists("user", QVR::kCurlBridgeInsecureSwitchFile, false))
            {
                LOG_INFO("curl bridge: option %s weakens transfer security, allowed by %s", iOptionName,
                         QVR::kCurlBridgeInsecureSwitchFile);
                return;
            }
            const std::string text = std::string("Refused curl option ") + iOptionName +
                                     ": it weakens transfer security (allowed only with the user switch file " +
                                     QVR::kCurlBridgeInsecureSwitchFile + ")";
            THROW(std::runtime_error(text));
        }

        // Shared so that the state still exists when the destructor gives the handle back.
        std::shared_ptr<iTavrinHTTPGlobalState> fState;
        CURL* fHandle = nullptr;
        curl_slist* fHeaders = nullptr;
        std::string fSaveDomain;
        std::string fSavePath;
        std::string fSaveHash;
        std::string fSendDomain;
        std::string fSendPath;
        std::string fSendHash;
        // Both stay alive with the handle, which points at them after perform.
        std::vector<uint8_t> fSendBytes;
        std::string fUrl;
        // Stays set for the life of the bridge, so later transfers are guarded as well.
        bool fHasBody = false;
        bool fRedirectProtocolsChosen = false;
        char fErrorBuffer[CURL_ERROR_SIZE] = {};
    };
}

std::shared_ptr<iCurlBridge> createCurlBridge(const std::shared_ptr<iTavrinHTTPGlobalState>& iState)
{
    return std::make_shared<cCurlBridge>(iState);
}

std::shared_ptr<iCurlBridge> createCurlBridge()
{
    // A null HTTP state is not tested here; the constructor throws on it.
    return createCurlBridge(requireGlobals("create a curl bridge")->getHTTPGlobalState());
}
