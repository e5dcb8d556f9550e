#pragma once
// Decoded user resources (bitmaps, fonts, audio samples) shared through the services object's cache.

#include <memory>
#include <string>

class iUserResourceBase
{
public:
    virtual ~iUserResourceBase() = default;
};

// One entry of the user-resource cache: loads its object on first use and unloads it when the cache
// runs over its budget. Holders of a loaded object keep it alive after an unload.
class iSharedUserResource
{
public:
    // Loads (again, with iReload) when nothing is loaded. Errors of the loader leave the entry unloaded.
    virtual std::shared_ptr<iUserResourceBase> getResource(bool iReload) = 0;
    virtual void unload() = 0;
    virtual const std::string& getKey() = 0;
    virtual ~iSharedUserResource() = default;
};

// What the GUI and the media code hold: a cache entry and whether the next access reloads it.
struct cUserResourceHandle
{
    std::shared_ptr<iSharedUserResource> fEntry;
    bool fReload = false;

    std::shared_ptr<iUserResourceBase> get()
    {
        if (!fEntry)
            return nullptr;
        const bool reload = fReload;
        fReload = false;
        return fEntry->getResource(reload);
    }
};

// Kinds of user resources; the letter in a cache key is 'A' + kind.
enum eUserResourceKind : int
{
    eUserResourceKind_bitmap = 0,
    eUserResourceKind_font = 1,
    eUserResourceKind_sample = 2,
};

// Bitmap processing steps; the letter in a processed key is 'a' + processor.
enum eBitmapProcessor : int
{
    eBitmapProcessor_resize = 0,
    eBitmapProcessor_resize2x = 1,
    eBitmapProcessor_colour = 2,
    eBitmapProcessor_halve = 3,
    eBitmapProcessor_double = 4,
    eBitmapProcessor_tint = 5,
};
