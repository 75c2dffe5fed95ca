#ifndef ZELT_API_USER_H
#define ZELT_API_USER_H

// What a user of a finished hierarchy needs: entries, children, hubs, paths,
// and the value, stream and command interfaces that read and write through
// a path.

#include <boost/shared_ptr.hpp>
#include <stdint.h>
#include <stdio.h>
#include <string>
#include <vector>

#include "zelt_api_timeout.h"
#include "zelt_error.h"

class IEntry;
class IChild;
class IHub;
class IPath;

typedef boost::shared_ptr<const IEntry> Entry;
typedef boost::shared_ptr<const IChild> Child;
typedef boost::shared_ptr<const IHub> Hub;
typedef boost::shared_ptr<std::vector<Child> > Children;
typedef boost::shared_ptr<IPath> Path;
typedef boost::shared_ptr<const std::string> CString;

// Anything with a name, a size in bytes and a description.
class IEntry {
 public:
  virtual const char *getName() const = 0;
  virtual uint64_t getSize() const = 0;
  virtual const char *getDescription() const = 0;
  // The entry seen as a container of children; empty when it is no device.
  virtual Hub isHub() const = 0;
  virtual ~IEntry() {}
};

// One placement of an entry into a device.
class IChild : public virtual IEntry {
 public:
  virtual Hub getOwner() const = 0;
  virtual unsigned getNelms() const = 0;
  virtual void dump(FILE *f) const = 0;
  virtual void dump() const = 0;
  virtual ~IChild() {}
};

// A container of children that can be looked up by name or path text.
class IHub : public virtual IEntry {
 public:
  virtual Path findByName(const char *path) const = 0;
  virtual Child getChild(const char *name) const = 0;
  virtual Children getChildren() const = 0;
  virtual ~IHub() {}
};

// A route from an origin device down through child placements, each level
// with the range of array elements it selects.
class IPath {
 public:
  // A copy of this path extended by the levels the text names.
  virtual Path findByName(const char *text) const = 0;
  // Removes the last level and returns it; empty on an empty path.
  virtual Child up() = 0;
  virtual bool empty() const = 0;
  virtual void clear() = 0;
  virtual void clear(Hub origin) = 0;
  virtual Hub origin() const = 0;
  virtual Hub parent() const = 0;
  virtual Child tail() const = 0;
  virtual std::string toString() const = 0;
  virtual void dump(FILE *f) const = 0;
  // True when p starts where this path ends; re-roots an empty path.
  virtual bool verifyAtTail(Path p) = 0;
  virtual void append(Path p) = 0;
  virtual Path concat(Path p) const = 0;
  virtual Path clone() const = 0;
  // Number of elements the whole path selects.
  virtual unsigned getNelms() const = 0;
  virtual ~IPath() {}

  static Path create();
  static Path create(const char *text);
  static Path create(Hub origin);
};

#endif
