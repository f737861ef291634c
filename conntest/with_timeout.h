#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

// Completion token for the operations handed to WithTimeout: errors come back
// as the first element of a tuple instead of as an exception.
inline constexpr auto kStepToken = asio::experimental::as_tuple(asio::use_awaitable);

namespace with_timeout_detail {

// The race waits for the first branch that does not raise. Catching here
// lets an exception from the operation end the race at once, so it reaches
// the caller instead of being dropped for the timer's result.
template <class R>
struct Caught {
  std::optional<R> value;
  std::exception_ptr error;
};

template <class R>
asio::awaitable<Caught<R>> Catching(asio::awaitable<R> op) {
  Caught<R> out;
  try {
    out.value.emplace(co_await std::move(op));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

}  // namespace with_timeout_detail

// Races one probe step against `timer`. The operation's value, or its own
// error at once, or asio::error::timed_out once `limit_ms` has passed; the
// loser is cancelled and awaited before the result is given back. Anything
// the operation raises is rethrown.
template <class T>
asio::awaitable<std::variant<T, std::error_code>> WithTimeout(asio::awaitable<std::tuple<std::error_code, T>> op,
                                                              std::int64_t limit_ms, asio::steady_timer& timer) {
  using namespace asio::experimental::awaitable_operators;
  timer.expires_after(std::chrono::milliseconds(limit_ms));
  auto outcome = co_await (with_timeout_detail::Catching(std::move(op)) || timer.async_wait(kStepToken));
  if (outcome.index() == 1) co_return std::error_code(asio::error::timed_out);
  auto& caught = std::get<0>(outcome);
  if (caught.error) std::rethrow_exception(caught.error);
  auto& [ec, value] = *caught.value;
  if (ec) co_return ec;
  co_return std::move(value);
}

// The same for an operation without a value (the TLS handshake): an empty
// error code on success.
inline asio::awaitable<std::error_code> WithTimeout(asio::awaitable<std::tuple<std::error_code>> op,
                                                    std::int64_t limit_ms, asio::steady_timer& timer) {
  using namespace asio::experimental::awaitable_operators;
  timer.expires_after(std::chrono::milliseconds(limit_ms));
  auto outcome = co_await (with_timeout_detail::Catching(std::move(op)) || timer.async_wait(kStepToken));
  if (outcome.index() == 1) co_return std::error_code(asio::error::timed_out);
  auto& caught = std::get<0>(outcome);
  if (caught.error) std::rethrow_exception(caught.error);
  co_return std::get<0>(*caught.value);
}
