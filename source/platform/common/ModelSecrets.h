#pragma once
// Which Model objects hold secrets (sign-in tokens, passwords, the text of a password editor), so
// that log lines and the debug dump show a placeholder instead of their values.

#include <string>
#include <vector>

namespace Model
{
    struct cSecretNamePattern
    {
        std::string fText;
        bool fWholeName;  // true: the name equals fText; false: the name contains it (any letter case)
    };

    // By default: names containing "Token" or "Password", and the name "TextEditorText".
    std::vector<cSecretNamePattern> getDefaultSecretNamePatterns();
    void setSecretNamePatterns(const std::vector<cSecretNamePattern>& iPatterns);
    bool isSecretObjectName(const char* iName);

    // What is shown in place of a secret value.
    extern const char* const kRedactedValue;

    // The object every key event of the GUI is written to: typed text, a password's included,
    // passes through it one key at a time.
    extern const char* const kKeyEventObjectName;
    // Whether the store's monitor shows the object's values as kRedactedValue: the secret objects
    // and the key-event object.
    bool isHiddenFromMonitor(const char* iName);
}
