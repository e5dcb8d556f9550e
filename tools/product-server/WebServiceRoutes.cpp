/*
 * Answers the preset upload, shared-text and analytics requests from memory. A request is routed
 * by path, its fields are decoded and checked, and only then is the lock taken for the shelves,
 * stamps and counters that requests share. Texts live on a shelf named by product and sync name;
 * uploads and saves both go through one storing step that keeps the total within a fixed budget.
 * Uploaded presets land on a shelf that the list and fetch requests can read as well.
 */
#include "WebServiceRoutes.h"

#include "UrlText.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace QVR::ProductServer
{
    namespace
    {
        const char* const kSharedPresets = "Shared Presets";
        // A demo server in memory: enough for many presets and notes, bounded all the same.
        const size_t kMaxStoredBytes = 16 * 1024 * 1024;
        // What a kept text or shelf costs beyond its names and bytes (map nodes, string heads, the
        // stamp), a bound rather than a measure.
        const size_t kTextOverheadBytes = 128;
        const size_t kShelfOverheadBytes = 192;

        tWebReply refused(int iStatus, const std::string& iMessage)
        {
            return {iStatus, errorBody(iMessage), "application/json"};
        }

        // A product, sync name or file name stays one path segment of a folder it names.
        bool isPlainName(const std::string& iName)
        {
            // The length is counted in bytes: 200 pass, 201 do not.
            if (iName.empty() || iName == "." || iName == ".." || iName.size() > 200)
                return false;
            // Read as unsigned, so the bytes of a UTF-8 name, 0x80 and up, do not turn negative
            // and fall below 0x20.
            for (const unsigned char c : iName)
                if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
                    return false;
            return true;
        }

        // A cell of the list: quoted when it holds a comma, a quote or a line end.
        std::string csvCell(const std::string& iText)
        {
            if (iText.find_first_of(",\"\r\n") == std::string::npos)
                return iText;
            // Quotes inside are doubled: a"b,c becomes "a""b,c".
            std::string cell = "\"";
            for (const char c : iText)
                cell += c == '"' ? std::string("\"\"") : std::string(1, c);
            return cell + "\"";
        }

        // A missing field and an empty one both give an empty string; callers that must tell them
        // apart ask count() first.
        std::string field(const std::map<std::string, std::string>& iFields, const char* iName)
        {
            const auto found = iFields.find(iName);
            return found == iFields.end() ? std::string() : found->second;
        }
    }

    std::string errorBody(const std::string& iMessage)
    {
        // The message may carry bytes that are not UTF-8. The replace handler swaps them for the
        // replacement character, where the default one would throw.
        return nlohmann::json({{"error", iMessage}}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    cWebServiceRoutes::cWebServiceRoutes(std::function<void(const std::string&)> iSay) : fSay(std::move(iSay)) {}

    std::optional<tWebReply> cWebServiceRoutes::answer(const std::string& iMethod, const std::string& iPath,
                                                       const std::string& iBody)
    {
        const bool post = iMethod == "POST";
        if (iPath == "/sw-web-test/index.php")
            return post ? uploadPreset(iBody) : refused(405, "the preset upload takes a POST");
        // Has to be tested before the prefix below, which this path also matches.
        if (iPath == "/sw-web-test2/index.php")
            return post ? listOrSave(iBody) : refused(405, "the shared-text list takes a POST");
        if (iPath.rfind("/sw-web-test2/", 0) == 0)
            return fetch(iPath);
        if (iPath == "/events")
            return post ? collect(iBody) : refused(405, "the analytics collector takes a POST");
        // No value means the path is none of these services', unlike a refusal, which is an
        // answer.
        return std::nullopt;
    }

    // Adds a text or replaces the one of that name, with the caller holding fMutex. The cost is
    // worked out before anything changes, so a refusal leaves shelves, byte count and stamp as
    // they were.
    bool cWebServiceRoutes::store(const std::string& iProduct, const std::string& iName, const std::string& iFile,
                                  const std::string& iText, int& oStamp)
    {
        const auto shelf = fShelves.find({iProduct, iName});
        // Names and overhead of a shelf are charged once, with its first text. A 1000-byte "Preset
        // 1.csv" on a new shelf "Reverb" / "Shared Presets" costs 1000 + (6 + 14 + 192) + (12 +
        // 128) = 1352.
        const size_t shelfCost = shelf == fShelves.end() ? iProduct.size() + iName.size() + kShelfOverheadBytes : 0;
        const auto old = shelf == fShelves.end() ? tShelf::iterator() : shelf->second.find(iFile);
        const bool replaces = shelf != fShelves.end() && old != shelf->second.end();
        // A replaced text gives back its own bytes only, as its name and overhead stay in use:
        // going from 1000 to 1200 bytes adds 200.
        const size_t kept = replaces ? old->second.fText.size() : 0;
        const size_t added = iText.size() + shelfCost + (replaces ? 0 : iFile.size() + kTextOverheadBytes);
        if (fStoredBytes - kept + added > kMaxStoredBytes)
            return false;
        fStoredBytes = fStoredBytes - kept + added;
        // A replacement takes a new stamp too, so a changed text shows up in the list under
        // another number.
        oStamp = fNextStamp++;
        fShelves[{iProduct, iName}][iFile] = {oStamp, iText};
        return true;
    }

    // One "stamp,file" line for each text, such as "7,Preset 1.csv"; an unknown shelf gives an
    // empty list. The caller holds fMutex.
    std::string cWebServiceRoutes::listText(const std::string& iProduct, const std::string& iName) const
    {
        std::string list;
        const auto shelf = fShelves.find({iProduct, iName});
        if (shelf != fShelves.end())
            for (const auto& [file, text] : shelf->second)
                list += std::to_string(text.fStamp) + "," + csvCell(file) + "\n";
        return list;
    }

    tWebReply cWebServiceRoutes::uploadPreset(const std::string& iBody)
    {
        const std::map<std::string, std::string> fields = formFields(iBody);
        const std::string type = field(fields, "resourcetype");
        // Data may be empty but must be present.
        if (!isPlainName(type) || fields.count("data") == 0)
            return refused(400, "a preset upload needs a resourcetype (a plain name) and data");
        std::lock_guard<std::mutex> hold(fMutex);
        // The first free number: an upload never replaces a text already shared.
        const auto shelf = fShelves.find({type, kSharedPresets});
        // The remembered number spares counting up from 1 on each upload. It is only a starting
        // point: a save through listOrSave can take a "Preset N.csv" name on this shelf, so the
        // loop still checks.
        const auto firstFree = fFirstFreePreset.find(type);
        size_t number = firstFree == fFirstFreePreset.end() ? 1 : firstFree->second;
        std::string file;
        for (;; ++number)
        {
            file = "Preset " + std::to_string(number) + ".csv";
            if (shelf == fShelves.end() || shelf->second.count(file) == 0)
                break;
        }
        int stamp = 0;
        if (!store(type, kSharedPresets, file, field(fields, "data"), stamp))
            return refused(413, "the shared texts are full");
        // Moved on only after the text is stored, so a refused upload uses up no number.
        fFirstFreePreset[type] = number + 1;
        // fSay runs while fMutex is held, here and in the other handlers, so it must not call back
        // into these routes.
        fSay("preset upload: " + type + " as " + kSharedPresets + "/" + file + " (stamp " + std::to_string(stamp) +
             ")");
        return {200, "OK\n"};
    }

    tWebReply cWebServiceRoutes::listOrSave(const std::string& iBody)
    {
        const std::map<std::string, std::string> fields = formFields(iBody);
        const std::string product = field(fields, "product");
        const std::string name = field(fields, "domain");
        if (!isPlainName(product) || !isPlainName(name))
            return refused(400, "a shared-text list needs a product and a domain, each a plain name");
        std::lock_guard<std::mutex> hold(fMutex);
        // A file name makes the request a save; without one it only lists. Both end in the list,
        // so a saver sees its own text with the new stamp.
        if (fields.count("filename") > 0)
        {
            const std::string file = field(fields, "filename");
            if (!isPlainName(file))
                return refused(400, "a shared text needs a plain file name");
            int stamp = 0;
            if (!store(product, name, file, field(fields, "data"), stamp))
                return refused(413, "the shared texts are full");
            fSay("cloud save: " + product + "/" + name + "/" + file + " (stamp " + std::to_string(stamp) + ")");
        }
        // Looked up after the save, which may have just created the shelf.
        const auto shelf = fShelves.find({product, name});
        fSay("cloud list: " + product + "/" + name + ": " +
             std::to_string(shelf == fShelves.end() ? 0 : shelf->second.size()) + " files");
        return {200, listText(product, name)};
    }

    tWebReply cWebServiceRoutes::fetch(const std::string& iPath)
    {
        // Split while still escaped, so an escaped '/' stays inside its name.
        std::string segments[3];
        size_t at = std::string("/sw-web-test2/").size();
        for (int i = 0; i < 3; ++i)
        {
            const size_t end = std::min(iPath.find('/', at), iPath.size());
            // The first two segments must end at a '/' and the third at the end of the path, so
            // exactly three are accepted: "/sw-web-test2/A/B/c.csv" passes, while
            // "/sw-web-test2/A/B" and "/sw-web-test2/A/B/c/d" get a 404.
            if ((i < 2) == (end == iPath.size()))
                return refused(404, "no such shared text");
            segments[i] = percentDecoded(iPath.substr(at, end - at));
            at = end + 1;
        }
        std::lock_guard<std::mutex> hold(fMutex);
        const auto shelf = fShelves.find({segments[0], segments[1]});
        if (shelf == fShelves.end() || shelf->second.count(segments[2]) == 0)
            return refused(404, "no such shared text");
        fSay("cloud fetch: " + segments[0] + "/" + segments[1] + "/" + segments[2]);
        return {200, shelf->second.at(segments[2]).fText};
    }

    tWebReply cWebServiceRoutes::collect(const std::string& iBody)
    {
        nlohmann::json batch;
        try
        {
            batch = nlohmann::json::parse(iBody);
        }
        catch (const nlohmann::json::exception&)
        {
            return refused(400, "the collector takes a JSON object with an \"events\" array");
        }
        // The whole shape is checked before the first event is counted, so a refused batch leaves
        // no trace in the count or the log.
        if (!batch.is_object() || !batch.contains("events") || !batch["events"].is_array())
            return refused(400, "the collector takes a JSON object with an \"events\" array");
        std::lock_guard<std::mutex> hold(fMutex);
        for (const nlohmann::json& event : batch["events"])
        {
            ++fEventCount;
            std::string schema = "(no schema)";
            // Each step down is tested before it is taken, since an event can be any JSON value.
            // One without a schema string is still counted and logged.
            if (event.is_object() && event.contains("event") && event["event"].is_object() &&
                event["event"].contains("schema") && event["event"]["schema"].is_string())
                schema = event["event"]["schema"].get<std::string>();
            fSay("analytics event " + std::to_string(fEventCount) + ": " + schema);
        }
        return {200, "{}", "application/json"};
    }
}
