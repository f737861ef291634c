#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

class Outbound;
class Session;

using OutboundFactory = std::function<std::unique_ptr<Outbound>(
    Session*, asio::io_context*, asio::ip::tcp::socket*, asio::steady_timer*, std::vector<std::uint8_t>*,
    std::vector<std::uint8_t>*)>;

// Entry type (exact, case-sensitive) to the outbound that serves it. Built on
// first use, read-only afterwards.
const std::unordered_map<std::string, OutboundFactory>& OutboundFactories();
