// The one guard of the platform's C entry points (host services, module services, site directory):
// no exception crosses them. The task module is built -fno-exceptions, so an exception that
// reached it (a std::bad_alloc from a string or a vector, a std::system_error from a mutex) would
// end the program in std::terminate; instead the entry point returns its error result.
#ifndef HOST_C_ENTRY_H
#define HOST_C_ENTRY_H

#include <exception>
#include <new>

namespace host {

// Returns body(); when body throws, returns onFailure(reason) instead, where reason is a short
// text valid during the call ("out of memory" for std::bad_alloc). onFailure must not throw:
// give it nothing to do that allocates.
template <typename Body, typename OnFailure>
auto noThrow(Body&& body, OnFailure&& onFailure) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return onFailure("out of memory");
  } catch (const std::exception& failure) {
    return onFailure(failure.what());
  } catch (...) {
    return onFailure("unexpected failure");
  }
}

}  // namespace host

#endif
