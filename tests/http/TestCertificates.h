#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1 signed by it, made
// fresh for each test run.

#include <string>

namespace QVR::Test
{
    struct tTestCertificates
    {
        std::string fCaCertificatePem;      // the bundle clients trust
        std::string fServerCertificatePem;  // for 127.0.0.1 and localhost
        std::string fServerKeyPem;
    };

    // Made once per process and then reused.
    const tTestCertificates& testCertificates();
}
