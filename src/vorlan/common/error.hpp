// Error discipline shared by every module.
//
// Every failure the system reports is a vorlan::Error (or a subclass named as
// the system names it). An error that translates a lower-level failure keeps
// that failure attached as its cause. Ctrl+C travels as vorlan::Interrupted,
// which deliberately does not derive from std::exception so that no
// "catch every failure" site swallows it.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace vorlan {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, std::exception_ptr cause = nullptr)
      : std::runtime_error(what), cause_(std::move(cause)) {}
  // The failure this error translates, or null.
  const std::exception_ptr& cause() const noexcept { return cause_; }
  // The system's name of the error type, e.g. "IndexingError".
  virtual const char* type_name() const noexcept { return "Error"; }

 private:
  std::exception_ptr cause_;
};

// Declares `class Name : public Base` with the inherited constructors and the
// matching type_name().
#define VORLAN_DEFINE_ERROR(Name, Base)                              \
  class Name : public Base {                                         \
   public:                                                           \
    using Base::Base;                                                \
    const char* type_name() const noexcept override { return #Name; } \
  }

// A caller passed a value the callee refuses (bad name, bad range, ...).
VORLAN_DEFINE_ERROR(InvalidArgumentError, Error);

// Text that is not valid UTF-8 where strict decoding is required.
VORLAN_DEFINE_ERROR(UnicodeDecodeError, Error);

// Thrown when Ctrl+C was pressed, or SIGTERM or SIGHUP arrived; unwinds
// through RAII cleanup only.
struct Interrupted {};

// Installs handlers for SIGINT, SIGTERM and SIGHUP that only record the
// request (the first signal wins). Idempotent.
void install_interrupt_handler();
// True once one of those signals arrived after install_interrupt_handler().
bool interrupt_requested() noexcept;
// The signal of the request, 0 when none: a process ending on it exits with
// 128 + that number, as a shell reports a death by the signal.
int interrupt_signal() noexcept;
// Throws Interrupted when interrupt_requested().
void check_interrupt();
// For tests: forget an earlier request.
void reset_interrupt() noexcept;

// The text of the error held by `e` ("" for a non-standard exception).
std::string exception_text(const std::exception_ptr& e);

}  // namespace vorlan
