#ifndef ZELT_API_BUILDER_H
#define ZELT_API_BUILDER_H

// What a program needs to describe its hardware: fields, devices and the
// device kinds, visitors, and byte orders.

#include <boost/shared_ptr.hpp>
#include <string>

#include "zelt_api_user.h"

class IVisitor;
class IField;
class IDev;
class CEntryImpl;

typedef boost::shared_ptr<IField> Field;
typedef boost::shared_ptr<IDev> Dev;
typedef boost::shared_ptr<CEntryImpl> EntryImpl;

enum ByteOrder { UNKNOWN = 0, LE = 12, BE = 21 };

// The module-wide host byte order (LE from load on).
ByteOrder hostByteOrder();
void _setHostByteOrder(ByteOrder o);

class IVisitable {
 public:
  enum RecursionOrder { RECURSE_DEPTH_AFTER = 0, RECURSE_DEPTH_FIRST = 1 };
  static const int DEPTH_INDEFINITE = -1;
  static const int DEPTH_NONE = 0;

  virtual void accept(IVisitor *v, RecursionOrder order, int recursionDepth = DEPTH_INDEFINITE) = 0;
  virtual ~IVisitable() {}
};

class IVisitor {
 public:
  virtual void visit(Field field) = 0;
  // By default a device is visited as a field.
  virtual void visit(Dev device);
  virtual ~IVisitor() {}
};

// An entry that can be placed into a device and visited.
class IField : public virtual IEntry, public virtual IVisitable {
 public:
  enum Cacheable { UNKNOWN_CACHEABLE = 0, NOT_CACHEABLE = 1, WT_CACHEABLE = 2, WB_CACHEABLE = 3 };

  virtual Cacheable getCacheable() const = 0;
  virtual void setCacheable(Cacheable c) = 0;
  virtual void setDescription(const char *description) = 0;
  virtual void setDescription(const std::string &description) = 0;
  virtual EntryImpl getSelf() = 0;
  virtual ~IField() {}

  static Field create(const char *name, uint64_t size = 0);
};

// A field that contains other fields.
class IDev : public virtual IHub, public virtual IField {
 public:
  virtual void addAtAddress(Field child, unsigned nelms = 1) = 0;
  virtual ~IDev() {}

  static Dev create(const char *name, uint64_t size = 0);
  static Dev getRootDev();
};

class IMMIODev;
class IMemDev;
typedef boost::shared_ptr<IMMIODev> MMIODev;
typedef boost::shared_ptr<IMemDev> MemDev;

// A device whose children live at byte offsets in its address space,
// optionally as arrays with a fixed stride. It passes requests on to its own
// parent; it serves no I/O itself.
class IMMIODev : public virtual IDev {
 public:
  // The stride is taken from the child's size.
  static constexpr uint64_t STRIDE_AUTO = ~uint64_t(0);

  // A byte order of UNKNOWN means the device's, else the host's.
  virtual void addAtAddress(Field child, uint64_t offset, unsigned nelms = 1, uint64_t stride = STRIDE_AUTO,
                            ByteOrder byteOrder = UNKNOWN) = 0;
  virtual ~IMMIODev() {}

  static MMIODev create(const char *name, uint64_t size, ByteOrder byteOrder = UNKNOWN);
};

// A device whose contents live in a byte buffer of its own size inside the
// process; it serves the reads and writes that reach it.
class IMemDev : public virtual IDev {
 public:
  virtual void addAtAddress(Field child, unsigned nelms = 1) = 0;
  virtual const uint8_t *getBufp() const = 0;
  virtual ~IMemDev() {}

  static MemDev create(const char *name, uint64_t size);
};

#endif
