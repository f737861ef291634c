#pragma once

#include <chrono>
#include <cstdint>
#include <system_error>
#include <tuple>
#include <variant>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

// Completion token for the operations handed to WithTimeout: errors come back
// as the first element of a tuple instead of as an exception.
inline constexpr auto kStepToken = asio::experimental::as_tuple(asio::use_awaitable);

// Races one probe step against `timer`. The operation's value, or its own
// error at once, or asio::error::timed_out once `limit_ms` has passed; the
// loser is cancelled and awaited before the result is given back.
template <class T>
asio::awaitable<std::variant<T, std::error_code>> WithTimeout(asio::awaitable<std::tuple<std::error_code, T>> op,
                                                              std::int64_t limit_ms, asio::steady_timer& timer) {
  using namespace asio::experimental::awaitable_operators;
  timer.expires_after(std::chrono::milliseconds(limit_ms));
  auto outcome = co_await (std::move(op) || timer.async_wait(kStepToken));
  if (outcome.index() == 1) co_return std::error_code(asio::error::timed_out);
  auto& [ec, value] = std::get<0>(outcome);
  if (ec) co_return ec;
  co_return std::move(value);
}

// The same for an operation without a value (the TLS handshake): an empty
// error code on success.
inline asio::awaitable<std::error_code> WithTimeout(asio::awaitable<std::tuple<std::error_code>> op,
                                                    std::int64_t limit_ms, asio::steady_timer& timer) {
  using namespace asio::experimental::awaitable_operators;
  timer.expires_after(std::chrono::milliseconds(limit_ms));
  auto outcome = co_await (std::move(op) || timer.async_wait(kStepToken));
  if (outcome.index() == 1) co_return std::error_code(asio::error::timed_out);
  co_return std::get<0>(std::get<0>(outcome));
}
