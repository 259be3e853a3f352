#pragma once

#include <stdexcept>
#include <string>

namespace kuv {

// Root of KUV's own failure kinds. Every failure carries the text a user needs to act on it.
class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A value does not fit the field it must be written into (packet fields, UFS image fields).
class RangeError : public Error {
  public:
    using Error::Error;
};

// A file or device could not be read or written.
class IoError : public Error {
  public:
    using Error::Error;
};

// A file that should be read does not exist. Callers that only care about input/output failures catch
// IoError.
class FileNotFoundError : public IoError {
  public:
    using IoError::IoError;
};

// An XML document is not well formed.
class XmlSyntaxError : public Error {
  public:
    using Error::Error;
};

// A text that must be a number of a given base is not.
class NumberFormatError : public Error {
  public:
    using Error::Error;
};

// An index outside its table (a UFS unit number, a NAK reason without text).
class IndexError : public Error {
  public:
    using Error::Error;
};

}  // namespace kuv
