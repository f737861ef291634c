#pragma once

#include "proxy/outbound.h"

// The outbound of the entry type "direct": resolves the requested name,
// connects to it and copies bytes both ways unchanged.
class DirectRelay : public Outbound {
 public:
  using Outbound::Outbound;
  ~DirectRelay() override;

  void start() override;
  void close() override;
  virtual void write_remote(std::size_t n);
  virtual void read_remote();

  asio::ip::tcp::socket remote_socket{*io};

 private:
  void resolve();
  void on_resolve(const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results);
  void on_connect(const std::error_code& ec);
  void read_local();
  void on_read_local(const std::error_code& ec, std::size_t n);
  void on_write_remote(const std::error_code& ec);
  void on_read_remote(const std::error_code& ec, std::size_t n);
  void write_local(std::size_t n);
  void on_write_local(const std::error_code& ec);
};
