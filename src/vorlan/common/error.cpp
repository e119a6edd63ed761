/*
 * Turns termination signals into one atomic number that ordinary code polls: the handler stores
 * it, and check_interrupt() throws once it is non-zero.
 */
#include "vorlan/common/error.hpp"

#include <atomic>
#include <csignal>

namespace vorlan {
namespace {
std::atomic<int> g_signal{0};
extern "C" void on_interrupt(int signal) {
  int none = 0;
  // The exchange succeeds only from 0: SIGINT followed by SIGTERM leaves 2 stored.
  g_signal.compare_exchange_strong(none, signal);
}
}  // namespace

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking waits return EINTR and look at the flag
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
}

bool interrupt_requested() noexcept { return g_signal.load(std::memory_order_relaxed) != 0; }

int interrupt_signal() noexcept { return g_signal.load(std::memory_order_relaxed); }

void check_interrupt() {
  if (interrupt_requested()) throw Interrupted{};
}

void reset_interrupt() noexcept { g_signal.store(0); }

std::string exception_text(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    // Interrupted ends up here as well, since it has no std::exception base and carries no text.
    return {};
  }
}

}  // namespace vorlan
