#pragma once
// Secrets never reach a log line: these turn texts that may carry credentials (URLs, form fields,
// libcurl's header traces) into the form that is logged. What goes over the wire is unchanged.

#include <string>

namespace QVR
{
    // True for field names that carry a secret: containing "password", "token", "secret", "auth" or
    // "cookie", in any case.
    bool isSecretFieldName(const std::string& iName);

    // Replaces with "<removed>": the values of Authorization, Cookie and Set-Cookie header lines, the
    // values of query parameters with a secret name, and the user information of URLs.
    std::string maskSecrets(const std::string& iText);
}
