// What the package's entry points give back: the value, or the failure that refused the
// package, with everything the one who drives the run needs to report it. The package
// reports nothing itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace korvane {

// What a refusal concerns: the package file, or the version of this program that cannot
// take it.
enum class Concern { File, Version };

struct PackageFailure {
  Concern On = Concern::File;
  std::string Message;  // the error text, as the operator sees it: "File .ZIP corrupted!"
  std::string Reason;   // why, and what to do; empty when the message says it all
  std::string Key;      // the descriptor key concerned, empty for none
  uint64_t Line = 0;    // the descriptor line concerned (1 for the first), 0 for none
};

// A refusal that concerns the package file.
inline PackageFailure FileFailure(std::string message, std::string reason = {}) {
  PackageFailure failure;
  failure.On = Concern::File;
  failure.Message = std::move(message);
  failure.Reason = std::move(reason);
  return failure;
}

// The value of an entry point that has nothing else to give.
struct Done {};

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(PackageFailure failure) : failure_(std::move(failure)) {}

  bool Ok() const { return value_.has_value(); }
  explicit operator bool() const { return Ok(); }
  const T& Value() const { return *value_; }
  T& Value() { return *value_; }
  const PackageFailure& Failure() const { return *failure_; }

 private:
  std::optional<T> value_;
  std::optional<PackageFailure> failure_;
};

}  // namespace korvane
