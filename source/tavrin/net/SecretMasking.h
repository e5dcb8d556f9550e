#pragma once
// Secrets never reach a log line: these turn texts that may carry credentials (URLs, form fields,
// libcurl's header traces) into the form that is logged. What goes over the wire is unchanged.

#include <string>

namespace QVR
{
    // True for names that carry a secret: containing "password", "token", "secret", "auth", "cookie",
    // "session" or "key", in any case.
    bool isSecretFieldName(const std::string& iName);

    // Replaces with "<removed>": the values of header lines with a secret name (Authorization, Cookie,
    // Set-Cookie, X-Api-Key ...) to the end of their line, the values of query parameters with a
    // secret name, and the user information of URLs. Linear in the text's length.
    std::string maskSecrets(const std::string& iText);
}
