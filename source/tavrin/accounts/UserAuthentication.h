#pragma once
// The signed-in user's account id and access token, kept across restarts in the credential store
// under one target name (the online installer's bundle identifier).

#include <memory>
#include <string>

class cAuthInformation
{
public:
    cAuthInformation(std::string iUserId, std::string iToken) : fUserId(std::move(iUserId)), fToken(std::move(iToken)) {}
    const std::string fUserId;
    const std::string fToken;
};

class cUserAuthentication
{
public:
    // iUseCredentialStore false asks for the registry form, which this program does not offer.
    cUserAuthentication(std::string iProduct, bool iUseCredentialStore, std::string iAccountName);

    // Empty when nothing is stored.
    std::shared_ptr<cAuthInformation> loadCredentials();
    // An empty pointer deletes what is stored. False when no credential store answers at all (no
    // Secret Service, no file fallback allowed): nothing is stored, and one warning line says so.
    bool saveCredentials(const std::shared_ptr<cAuthInformation>& iCredentials);

private:
    std::string fProduct;
    bool fUseCredentialStore;
    std::string fAccountName;
};
