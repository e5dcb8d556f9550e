/*
 * Links owners through fParent into a chain of shared pointers, so holding the topmost owner keeps
 * everything below it alive. A file owner ends a chain, as it passes no parent; stream and catalog
 * owners stack on the owner they are given.
 */
#pragma once
// The owner objects that keep what an opened resource stream or catalog reads through alive:
// each holds one thing and the owner below it, and releases its own member first.

#include <memory>

namespace QVR
{
    class cSharedReadOnlyFile;
}
class cKofraFileInputStream;
class cKofraCatalog;

class scQZResourceInputStreamParent
{
public:
    explicit scQZResourceInputStreamParent(std::shared_ptr<scQZResourceInputStreamParent> iParent = nullptr)
        : fParent(std::move(iParent))
    {
    }
    virtual ~scQZResourceInputStreamParent() = default;
    std::shared_ptr<scQZResourceInputStreamParent> fParent;
};

class scQZResourceInputStreamFileParent : public scQZResourceInputStreamParent
{
public:
    explicit scQZResourceInputStreamFileParent(std::shared_ptr<QVR::cSharedReadOnlyFile> iFile)
        : fFile(std::move(iFile))
    {
    }
    std::shared_ptr<QVR::cSharedReadOnlyFile> fFile;
};

// The owner below is meant to hold the file the stream reads through. As a derived member, fStream
// is destroyed before the base's fParent, so the last release lets the stream go while that file
// still exists.
class scQZResourceInputStreamStreamParent : public scQZResourceInputStreamParent
{
public:
    scQZResourceInputStreamStreamParent(std::shared_ptr<scQZResourceInputStreamParent> iFileParent,
                                        std::shared_ptr<cKofraFileInputStream> iStream)
        : scQZResourceInputStreamParent(std::move(iFileParent)), fStream(std::move(iStream))
    {
    }
    std::shared_ptr<cKofraFileInputStream> fStream;
};

class scQZResourceInputStreamKofraCatalogParent : public scQZResourceInputStreamParent
{
public:
    scQZResourceInputStreamKofraCatalogParent(std::shared_ptr<scQZResourceInputStreamParent> iCatalogOwner,
                                              std::shared_ptr<cKofraCatalog> iCatalog)
        : scQZResourceInputStreamParent(std::move(iCatalogOwner)), fCatalog(std::move(iCatalog))
    {
    }
    std::shared_ptr<cKofraCatalog> fCatalog;
};
