#include "TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace QVR::Test
{
    namespace
    {
        struct tKeyDeleter
        {
            void operator()(EVP_PKEY* iKey) const { EVP_PKEY_free(iKey); }
        };
        struct tCertificateDeleter
        {
            void operator()(X509* iCertificate) const { X509_free(iCertificate); }
        };
        typedef std::unique_ptr<EVP_PKEY, tKeyDeleter> tKey;
        typedef std::unique_ptr<X509, tCertificateDeleter> tCertificate;

        void check(bool iOk, const char* iWhat)
        {
            if (!iOk)
                throw std::runtime_error(std::string("test certificate: ") + iWhat + " failed");
        }

        tKey makeKey()
        {
            tKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
            check(key != nullptr, "key generation");
            return key;
        }

        void addExtension(X509* iCertificate, X509* iIssuer, int iNid, const char* iValue)
        {
            X509V3_CTX context;
            X509V3_set_ctx_nodb(&context);
            X509V3_set_ctx(&context, iIssuer, iCertificate, nullptr, nullptr, 0);
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, iNid, iValue);
            check(extension != nullptr, iValue);
            X509_add_ext(iCertificate, extension, -1);
            X509_EXTENSION_free(extension);
        }

        tCertificate makeCertificate(EVP_PKEY* iKey, const char* iCommonName, long iSerial, X509* iIssuer)
        {
            tCertificate certificate(X509_new());
            check(certificate != nullptr, "X509_new");
            X509_set_version(certificate.get(), 2);
            ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), iSerial);
            X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
            X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7L * 24 * 3600);
            X509_set_pubkey(certificate.get(), iKey);
            X509_NAME* name = X509_get_subject_name(certificate.get());
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("QVR tests"), -1,
                                       -1, 0);
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(iCommonName),
                                       -1, -1, 0);
            X509_set_issuer_name(certificate.get(), X509_get_subject_name(iIssuer ? iIssuer : certificate.get()));
            return certificate;
        }

        std::string toPem(X509* iCertificate)
        {
            BIO* bio = BIO_new(BIO_s_mem());
            PEM_write_bio_X509(bio, iCertificate);
            char* data = nullptr;
            const long size = BIO_get_mem_data(bio, &data);
            std::string pem(data, static_cast<size_t>(size));
            BIO_free(bio);
            return pem;
        }

        std::string toPem(EVP_PKEY* iKey)
        {
            BIO* bio = BIO_new(BIO_s_mem());
            PEM_write_bio_PrivateKey(bio, iKey, nullptr, nullptr, 0, nullptr, nullptr);
            char* data = nullptr;
            const long size = BIO_get_mem_data(bio, &data);
            std::string pem(data, static_cast<size_t>(size));
            BIO_free(bio);
            return pem;
        }

        tTestCertificates makeCertificates()
        {
            tKey caKey = makeKey();
            tCertificate ca = makeCertificate(caKey.get(), "QVR test CA", 1, nullptr);
            addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
            addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
            addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
            check(X509_sign(ca.get(), caKey.get(), EVP_sha256()) > 0, "signing the CA");

            tKey serverKey = makeKey();
            tCertificate server = makeCertificate(serverKey.get(), "127.0.0.1", 2, ca.get());
            addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
            addExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
            addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
            addExtension(server.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
            addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
            check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "signing the server certificate");

            return {toPem(ca.get()), toPem(server.get()), toPem(serverKey.get())};
        }
    }

    const tTestCertificates& testCertificates()
    {
        static const tTestCertificates sCertificates = makeCertificates();
        return sCertificates;
    }
}
