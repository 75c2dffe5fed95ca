#ifndef ZELT_ERROR_H
#define ZELT_ERROR_H

/// @file
/// The error family of the library. Every failure is raised as one of these
/// classes, thrown by value; getInfo() tells the detail (a name, a message, or
/// a message followed by ": " and the system's text for a failed call).

#include <boost/shared_ptr.hpp>
#include <stdint.h>

#include <exception>
#include <string>

class IPath;
/// Shared handle of a path (the same as in zelt_api_user.h).
typedef boost::shared_ptr<IPath> Path;

/// A standard exception too, so that a handler of std::exception catches the
/// library's errors and what() tells the same text as getInfo().
class ZELTError : public std::exception {
  std::string name_;

 public:
  /// Made from its detail text (getInfo() returns it).
  ZELTError(const char *text);
  /// Made from its detail text (getInfo() returns it).
  ZELTError(const std::string &text);
  /// Made from a path: the path's text followed by rest, which the raising
  /// code words to say what the path lacks (": read-only, cannot be opened
  /// for writing", " is not a command"). The path itself is not stored.
  ZELTError(Path p, const std::string &rest);
  virtual ~ZELTError() {}

  /// The detail text.
  virtual const std::string &getInfo() const { return name_; }
  /// The detail text, as getInfo() tells it.
  const char *what() const noexcept override { return getInfo().c_str(); }
};

/// Declares the error class Name, made from its detail text.
#define ZELT_SIMPLE_ERROR(Name)                              \
  class Name : public ZELTError {                            \
   public:                                                   \
    /** Made from its detail text (getInfo() returns it). */ \
    Name(const char *text) : ZELTError(text) {}              \
    /** Made from its detail text (getInfo() returns it). */ \
    Name(const std::string &text) : ZELTError(text) {}       \
  }

/// Declares the error class Name, made from its detail text or from a path
/// and the words that say what the path lacks.
#define ZELT_PATH_ERROR(Name)                                       \
  class Name : public ZELTError {                                   \
   public:                                                          \
    /** Made from its detail text (getInfo() returns it). */        \
    Name(const char *text) : ZELTError(text) {}                     \
    /** Made from its detail text (getInfo() returns it). */        \
    Name(const std::string &text) : ZELTError(text) {}              \
    /** Made from the path and the words that say what it lacks. */ \
    Name(Path p, const std::string &rest) : ZELTError(p, rest) {}   \
  }

/// The text of a failed system call: the message, ": ", then strerror(err).
std::string zeltSystemErrorText(const char *text, int err);

/// Declares the error class Name, made from its detail text or from a
/// message and the errno value of a failed system call.
#define ZELT_ERRNO_ERROR(Name)                                                     \
  class Name : public ZELTError {                                                  \
   public:                                                                         \
    /** Made from its detail text (getInfo() returns it). */                       \
    Name(const char *text) : ZELTError(text) {}                                    \
    /** Made from its detail text (getInfo() returns it). */                       \
    Name(const std::string &text) : ZELTError(text) {}                             \
    /** Made from a message and errno: "message: system's text". */                \
    Name(const char *text, int err) : ZELTError(zeltSystemErrorText(text, err)) {} \
  }

/// A hierarchy set up in a way that cannot work.
ZELT_SIMPLE_ERROR(ConfigurationError);
/// An argument out of its allowed range.
ZELT_SIMPLE_ERROR(InvalidArgError);
/// A name with a character not allowed in entry names.
ZELT_SIMPLE_ERROR(InvalidIdentError);
/// A broken internal invariant or a failed system call.
ZELT_ERRNO_ERROR(InternalError);
/// An address that already holds an entry.
ZELT_SIMPLE_ERROR(AddressAlreadyAttachedError);
/// A device that already has a child of that name.
ZELT_SIMPLE_ERROR(DuplicateNameError);
/// A malformed path or index range, or paths that do not join.
ZELT_PATH_ERROR(InvalidPathError);
/// No child of that name.
ZELT_SIMPLE_ERROR(NotFoundError);
/// A path that continues below an entry that is no device.
ZELT_PATH_ERROR(NotDevError);
/// A value that cannot be converted (a text to a number or an enumeration item).
ZELT_SIMPLE_ERROR(ConversionError);
/// A child that does not fit into its device's address range, or a request beyond it.
ZELT_SIMPLE_ERROR(AddrOutOfRangeError);
/// A communication failure: no reply in time, a truncated reply, a failed system call.
ZELT_ERRNO_ERROR(IOError);
/// A blocking wait interrupted by a signal.
ZELT_SIMPLE_ERROR(IntrError);
/// A description file that cannot be read or built: "FILE:LINE:COLUMN: problem".
ZELT_SIMPLE_ERROR(DescriptionError);

/// The entry at the end of a path does not offer the access asked for.
class InterfaceNotImplementedError : public ZELTError {
 public:
  /// Made from the path and the words that say what it lacks.
  InterfaceNotImplementedError(Path p, const std::string &rest) : ZELTError(p, rest) {}
};

/// A non-zero status from the remote end, kept in status_.
class BadStatusError : public ZELTError {
 public:
  /// The status the remote end replied with.
  int64_t status_;

  /// Made from the detail text and the remote status.
  BadStatusError(const char *text, int64_t status) : ZELTError(text), status_(status) {}
  /// Made from the detail text and the remote status.
  BadStatusError(const std::string &text, int64_t status) : ZELTError(text), status_(status) {}
};

#undef ZELT_SIMPLE_ERROR
#undef ZELT_PATH_ERROR
#undef ZELT_ERRNO_ERROR

#endif
