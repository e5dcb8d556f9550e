#pragma once
// The web services an app domain's "WebServices.txt" can point at, answered beside the products and
// kept in memory for the server's run:
//   POST /sw-web-test/index.php       preset upload (resourcetype, data): shared as "Preset <n>.csv"
//                                     under "Shared Presets" of the product the type names
//   POST /sw-web-test2/index.php      shared-text list of a product and sync name (product, domain),
//                                     saving a text first when filename and data are given
//   POST /sw-web-test2/<product>/<sync name>/<file>   one shared text
//   POST /events                      analytics collector: {"sentAt": ..., "events": [...]}
// Each request is reported through the line function (names and counts, never the texts).

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace QVR::ProductServer
{
    // {"error": message} as JSON; bytes of the message that are not UTF-8 (from an escaped path,
    // say) are replaced, so an error answer can always be made.
    std::string errorBody(const std::string& iMessage);

    struct tWebReply
    {
        int fStatus = 200;
        std::string fBody;
        std::string fType = "text/plain; charset=utf-8";
    };

    class cWebServiceRoutes
    {
    public:
        explicit cWebServiceRoutes(std::function<void(const std::string&)> iSay);

        // The reply to a request of one of these routes (iPath still escaped); nothing for any other path.
        std::optional<tWebReply> answer(const std::string& iMethod, const std::string& iPath, const std::string& iBody);

    private:
        struct tText
        {
            int fStamp = 0;
            std::string fText;
        };
        using tShelf = std::map<std::string, tText>;  // file name to text, in name order

        tWebReply uploadPreset(const std::string& iBody);
        tWebReply listOrSave(const std::string& iBody);
        tWebReply fetch(const std::string& iPath);
        tWebReply collect(const std::string& iBody);
        // False when the store would grow past its bound, which counts each text's names and
        // bookkeeping as well as its bytes: empty texts fill it too.
        bool store(const std::string& iProduct, const std::string& iName, const std::string& iFile,
                   const std::string& iText, int& oStamp);
        std::string listText(const std::string& iProduct, const std::string& iName) const;

        std::function<void(const std::string&)> fSay;
        std::mutex fMutex;
        std::map<std::pair<std::string, std::string>, tShelf> fShelves;  // (product, sync name)
        int fNextStamp = 1;
        size_t fStoredBytes = 0;
        // By preset type: every number below it is taken (texts are never removed).
        std::map<std::string, size_t> fFirstFreePreset;
        size_t fEventCount = 0;
    };
}
