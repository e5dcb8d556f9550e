// Resource access through the services object: plain folders with flat names found by the scans,
// entries of Kofra archives, and a domain kept in a SQLite backend.

#include "ServicesTestSupport.h"

#include "KofraTestWriter.h"
#include "tavrin/archives/ResourceCatalog.h"
#include "tavrin/services/TavrinGlobals.h"
#include "tavrin/services/TavrinLogInitializer.h"
#include "tavrin/storage/BufferedBackend.h"
#include "tavrin/storage/IOBackend.h"

#include <regex>
#include <set>

using namespace QVR::Test;

namespace
{
    // Runs the call and returns the exception's text, or "" when nothing was thrown, so one
    // comparison checks both that the call failed and how. Exceptions not derived from
    // std::exception pass through and fail the test.
    template <typename tCall>
    std::string errorOf(tCall&& iCall)
    {
        try
        {
            iCall();
        }
        catch (const std::exception& exception)
        {
            return exception.what();
        }
        return "";
    }

    std::string text(const std::vector<uint8_t>& iBytes) { return std::string(iBytes.begin(), iBytes.end()); }

    // Names below a folder, relative.
    std::set<std::string> treeOf(const std::string& iFolder)
    {
        // Folders are entries as well as files: good/ReadMe.txt yields "good" and
        // "good/ReadMe.txt". The set removes the file system's listing order from comparisons, and
        // generic_string keeps "/" as the separator.
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(iFolder))
            names.insert(std::filesystem::relative(entry.path(), iFolder).generic_string());
        return names;
    }

    // Fixture with a small tree of plain files, one archive and init files in three domains. The
    // files are written before the services object is made, because flat names come from scans and
    // a file added later in a subfolder is not found until the next one.
    class ServicesResourceAccess : public cHermeticFolders
    {
    protected:
        void SetUp() override
        {
            cHermeticFolders::SetUp();
            // Asked for after the base has redirected the folders, so both paths lie inside the
            // temporary tree.
            fApp = domainFolder("app");
            fUser = domainFolder("user");
            writeFile(fApp + "Sub/Tex.png", "texture");
            writeFile(fApp + "A/Dup.txt", "from A");
            writeFile(fApp + "B/Dup.txt", "from B");
            writeFile(fApp + "init.luaInit", "");
            // The upper-case ending checks that init files are recognised whatever the case of
            // their extension.
            writeFile(fApp + "Deep/Er/x.LUAINIT", "");
            writeFile(fApp + "code.lua", "");
            // The nested writer becomes the folder Img inside the archive, so the entries are
            // Img/Pic.png and Img/arch.luaInit.
            writeFile(fApp + "Arch/Data.kofra",
                      KofraTest::cKofraWriter()
                          .addFolder("Img", KofraTest::cKofraWriter()
                                                .addFile("Pic.png", "kofra pic")
                                                .addFile("arch.luaInit", ""))
                          .build());
            writeFile(domainFolder("luasystem") + "sys.luainit", "");
            writeFile(fUser + "u.luaInit", "");
            for (const char* name : {"A.PNG", "b.jpg", "c.jpeg"})
                writeFile(fUser + "Pics/" + name, name);
            fGlobals = std::make_shared<cTavrinGlobals>(getTavrinLogInitializer());
        }

        std::string fApp, fUser;
        std::shared_ptr<cTavrinGlobals> fGlobals;
    };
}

TEST_F(ServicesResourceAccess, FlatNamesFollowTheScans)
{
    // The last argument chooses the kind of lookup. With true, "Tex.png" is a bare name and is
    // found in Sub; with false it is a path from the domain folder, where no such file lies.
    EXPECT_TRUE(fGlobals->resourceExists("app", "Tex.png", true));
    EXPECT_FALSE(fGlobals->resourceExists("app", "Tex.png", false));
    EXPECT_FALSE(fGlobals->resourceExists("app", "tex.png", true));  // names are case sensitive
    EXPECT_EQ(fApp + "Sub/Tex.png", fGlobals->getFullPath("app", "Tex.png", true));
    EXPECT_TRUE(fGlobals->resourceExists("app", "Sub/Tex.png", false));

    // The same name in two folders: the last one in (folder, name) byte order.
    std::string dup;
    EXPECT_EQ("from B", fGlobals->getTextResource("app", "Dup.txt", true, dup));

    // A name no scan reported is a file at the domain root.
    writeFile(fApp + "Root.txt", "root");
    std::vector<uint8_t> bytes;
    EXPECT_EQ("root", text(fGlobals->getRawResource("app", "Root.txt", true, bytes)));

    // Files added later are found flat only after a scan that reads the folders anew.
    writeFile(fUser + "Later/New.png", "new");
    // Unlike Root.txt, this file lies in a subfolder, so trying the bare name at the domain root
    // does not find it either.
    EXPECT_FALSE(fGlobals->resourceExists("user", "New.png", true));
    fGlobals->scanDomain("user", true, false);
    EXPECT_TRUE(fGlobals->resourceExists("user", "New.png", true));
    EXPECT_EQ(fUser + "Later/New.png", fGlobals->getFullPath("user", "New.png", true));

    // Writes, sizes and removals of a flat name go to the folder it was found in.
    fGlobals->saveTextResource("app", "Tex.png", true, "changed", false);
    EXPECT_EQ("changed", readWholeFile(fApp + "Sub/Tex.png"));
    // The final true appends: "changed" has 7 bytes and "!!" adds 2, which gives the size of 9 and
    // the hashed text "changed!!" below.
    fGlobals->saveRawResource("app", "Tex.png", true, "!!", 2, true);
    EXPECT_EQ(9, fGlobals->getResourceSize("app", "Tex.png", true));
    EXPECT_TRUE(std::regex_match(fGlobals->getResourceModifiedTime("app", "Tex.png", true),
                                 std::regex(R"(\d{4}-\d\d-\d\d - \d\d-\d\d-\d\d)")));
    EXPECT_EQ(md5Hex(std::string("changed!!")), fGlobals->getResourceHash("app", "Tex.png", true));
    fGlobals->removeResource("app", "Tex.png", true);
    EXPECT_FALSE(std::filesystem::exists(fApp + "Sub/Tex.png"));
    fGlobals->removeResource("app", "Tex.png", true);  // a missing resource is no error
}

// A spec that collapses to the domain folder names no resource: removing it is refused, whether
// flat or not, and every product stays.
TEST_F(ServicesResourceAccess, RemovingTheWholeDomainIsRefused)
{
    const std::string products = domainFolder("prg");
    writeFile(products + "good/ReadMe.txt", "good");
    writeFile(products + "other/Presets/a.txt", "other");
    const std::set<std::string> installed{"good", "good/ReadMe.txt", "other", "other/Presets", "other/Presets/a.txt"};
    // Each spec reduces to the domain folder itself: "a/b/../.." goes down two levels and up two.
    // The folders x, a and b do not exist, so the reduction must work on the text alone, while
    // "good/.." leads through a real product.
    for (const char* spec : {"", ".", "./", "x/..", "a/b/../..", "good/.."})
        for (const bool flat : {false, true})
        {
            SCOPED_TRACE(std::string("'") + spec + "'" + (flat ? " flat" : ""));
            const std::string error = errorOf([&] { fGlobals->removeResource("prg", spec, flat); });
            // rfind with position 0 can match only at the very start, so a result of 0 means the
            // message begins with this text. The substr drops the trailing "/" that domainFolder
            // leaves on the path.
            EXPECT_EQ(0u, error.rfind("moveRenameFile() exception: refusing to delete the whole domain prg: " +
                                          products.substr(0, products.size() - 1),
                                      0))
                << error;
            // Compared after every spec, so a deletion is reported together with the spec that
            // caused it.
            EXPECT_EQ(installed, treeOf(products));
        }
    // A product folder itself still goes, by flat name as the installer removes it.
    fGlobals->removeResource("prg", "good", true);
    EXPECT_EQ((std::set<std::string>{"other", "other/Presets", "other/Presets/a.txt"}), treeOf(products));
    // A trailing slash is accepted when something remains in front of it. The folder goes with its
    // contents, and its parent "other" stays behind empty.
    fGlobals->removeResource("prg", "other/Presets/", false);
    EXPECT_EQ(std::set<std::string>{"other"}, treeOf(products));
}

TEST_F(ServicesResourceAccess, ArchiveEntriesOnlyByFlatName)
{
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(fGlobals->resourceExists("app", "Pic.png", true));
    EXPECT_EQ("kofra pic", text(fGlobals->getRawResource("app", "Pic.png", true, bytes)));
    // getFullPath reports this very path for the entry, but it is a description and not a spec: a
    // lookup by path does not reach into an archive.
    EXPECT_FALSE(fGlobals->resourceExists("app", "Arch/Data.kofra/Img/Pic.png", false));
    EXPECT_EQ(fApp + "Arch/Data.kofra/Img/Pic.png", fGlobals->getFullPath("app", "Pic.png", true));
    EXPECT_EQ(md5Hex(std::string("kofra pic")), fGlobals->getResourceHash("app", "Pic.png", true));
    // The archive itself is no resource of its own.
    EXPECT_FALSE(fGlobals->resourceExists("app", "Data.kofra", true));
    EXPECT_TRUE(fGlobals->resourceExists("app", "Arch/Data.kofra", false));

    std::shared_ptr<iQZResourceInputStream> stream = fGlobals->openResource("app", "Pic.png", true);
    ASSERT_TRUE(stream);
    // "kofra pic" has 9 bytes, so the stream covers the entry alone and not the whole archive.
    EXPECT_EQ(9, stream->getSize());
}

TEST_F(ServicesResourceAccess, MissingResources)
{
    std::vector<uint8_t> bytes;
    const std::string error = errorOf([&] { fGlobals->getRawResource("app", "Missing.txt", false, bytes); });
    EXPECT_EQ("no such file app,Missing.txt (note CASE SENSITIVE!)", error);
    // Reading and hashing fail with the same text. openResource instead returns null and
    // resourceExists returns false, so callers of those two must test the result rather than
    // catch.
    EXPECT_EQ(error, errorOf([&] { fGlobals->getResourceHash("app", "Missing.txt", false); }));
    EXPECT_FALSE(fGlobals->openResource("app", "Missing.txt", false));
    EXPECT_FALSE(fGlobals->openResource("app", "Sub", false));  // a folder is no readable resource
    EXPECT_FALSE(fGlobals->resourceExists("app", "Missing.txt", true));
    // Specs stay inside their domain.
    EXPECT_NE("", errorOf([&] { fGlobals->getFullPath("app", "../../outside.txt", false); }));
}

TEST_F(ServicesResourceAccess, InitFileListsAndListings)
{
    // arch.luaInit comes from inside the archive and x.LUAINIT from two folders down; both are
    // listed by bare name. code.lua has another extension, and u.luaInit in the user domain is not
    // part of the lists.
    const tDomainFileLists expected = {{"app", {"init.luaInit", "arch.luaInit", "x.LUAINIT"}},
                                       {"luasystem", {"sys.luainit"}}};
    EXPECT_EQ(expected, fGlobals->getDomainFileLists());

    std::vector<std::string> pictures;
    // Extensions are separated by ";" and compared without regard to case, so A.PNG matches "png".
    // They are compared whole, so "jpg" does not take c.jpeg. The true after the list asks for
    // bare names; with false, as below, the path from the domain folder is returned.
    fGlobals->getFlatFileList("user", "png;jpg", true, false, false, pictures);
    EXPECT_EQ((std::vector<std::string>{"A.PNG", "b.jpg"}), pictures);
    std::vector<std::string> paths;
    fGlobals->getFlatFileList("user", "jpeg", false, false, false, paths);
    EXPECT_EQ((std::vector<std::string>{"Pics/c.jpeg"}), paths);
}

TEST_F(ServicesResourceAccess, SQLiteDomain)
{
    // A domain without a backend of its own yields null; createSQLiteDomain is what registers one.
    EXPECT_FALSE(fGlobals->getIOBackend("db"));
    fGlobals->createSQLiteDomain("db", fRoot + "/store.sqlite");
    ASSERT_TRUE(fGlobals->getIOBackend("db"));

    fGlobals->saveTextResource("db", "a/b.txt", false, "hello", false);
    fGlobals->saveRawResource("db", "a/b.txt", true, " world", 6, true);  // writes take the path as given
    std::string content;
    EXPECT_EQ("hello world", fGlobals->getTextResource("db", "a/b.txt", false, content));
    // Reading by flat name finds the entry by its last part, whatever folder its path names. The
    // same name read as a path fails on the next line, because no entry is called just "b.txt".
    EXPECT_EQ("hello world", fGlobals->getTextResource("db", "b.txt", true, content));
    EXPECT_THROW(fGlobals->getTextResource("db", "b.txt", false, content), xFileNotFound);
    EXPECT_TRUE(fGlobals->resourceExists("db", "b.txt", true));
    EXPECT_FALSE(fGlobals->resourceExists("db", "b.txt", false));
    // 5 bytes of "hello" and 6 of " world".
    EXPECT_EQ(11, fGlobals->getResourceSize("db", "b.txt", true));
    EXPECT_EQ(md5Hex(std::string("hello world")), fGlobals->getResourceHash("db", "a/b.txt", false));
    EXPECT_TRUE(std::regex_match(fGlobals->getResourceModifiedTime("db", "a/b.txt", false),
                                 std::regex(R"(\d{4}-\d\d-\d\d - \d\d-\d\d-\d\d)")));

    std::shared_ptr<iQZResourceInputStream> stream = fGlobals->openResource("db", "b.txt", true);
    ASSERT_TRUE(stream);
    EXPECT_EQ(11, stream->getSize());
    char buffer[8] = {};
    // Offset 6 lies just past "hello ", so the 5 bytes are "world". Reads add no terminating zero,
    // which is why the strings are built with an explicit length.
    EXPECT_EQ(5, stream->readAt(6, 5, buffer));
    EXPECT_EQ("world", std::string(buffer, 5));
    EXPECT_EQ(5, stream->read(5, buffer));  // readAt left the position alone
    EXPECT_EQ("hello", std::string(buffer, 5));
    wchar_t location[8];
    // An entry in a database has no file location to report, so the stream throws instead of
    // filling the buffer.
    EXPECT_EQ("Not implemented", errorOf([&] { stream->getLocation(8, location); }));
    EXPECT_FALSE(fGlobals->openResource("db", "b.txt", false));

    std::vector<std::string> names;
    fGlobals->getFlatFileList("db", "txt", true, false, false, names);
    EXPECT_EQ((std::vector<std::string>{"b.txt"}), names);
    // Removal takes the path as given even when flat is true, as the writes above do.
    fGlobals->removeResource("db", "a/b.txt", true);
    EXPECT_FALSE(fGlobals->resourceExists("db", "a/b.txt", false));
}

TEST_F(ServicesResourceAccess, BufferedDomains)
{
    EXPECT_EQ("No backend exists for domain: nodb", errorOf([&] { fGlobals->makeDomainBuffered("nodb"); }));
    fGlobals->createSQLiteDomain("db", fRoot + "/store.sqlite");
    // Kept so that the end of the test can look beneath the wrappers.
    const std::shared_ptr<iIOBackend> plain = fGlobals->getIOBackend("db");
    fGlobals->makeDomainBuffered("db");
    const std::shared_ptr<iIOBackend> once = fGlobals->getIOBackend("db");
    // Buffering a domain twice is no error and not ignored: a second wrapper goes around the
    // first. Both must then be flushed before the bytes arrive in the store.
    fGlobals->makeDomainBuffered("db");
    const std::shared_ptr<iIOBackend> twice = fGlobals->getIOBackend("db");
    EXPECT_TRUE(dynamic_cast<cBufferedBackend*>(once.get()));
    EXPECT_TRUE(dynamic_cast<cBufferedBackend*>(twice.get()));
    EXPECT_NE(plain, once);
    EXPECT_NE(once, twice);

    fGlobals->saveTextResource("db", "log.txt", false, "line 1\n", true);
    fGlobals->saveTextResource("db", "log.txt", false, "line 2\n", true);
    std::string content;
    // Reading through the domain already shows both lines, although nothing has been flushed.
    EXPECT_EQ("line 1\nline 2\n", fGlobals->getTextResource("db", "log.txt", false, content));
    // Each wrapper holds appended bytes back until it is flushed.
    twice->flush();
    // The order is outermost first. twice has just handed its bytes to once, which holds them in
    // turn; flushing once before twice would leave them there and plain would lack them.
    once->flush();
    EXPECT_EQ("line 1\nline 2\n", plain->readPath("log.txt"));
}
