#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio.hpp>

#include "config/app_config.pb.h"
#include "conntest/test_result.h"
#include "proxy/cryptor.h"
#include "proxy/outbound.h"

// Largest payload length accepted in a chunk from the server; 0 is refused too.
inline constexpr std::int32_t kMaxChunkPayload = 16383;
// Length block of a chunk: two length bytes and their tag.
inline constexpr std::int32_t kLengthBlockSize = 18;
// Room after the salt in out_buffer: salt, target chunk and the first client
// read's chunk all fit for any domain-name request.
inline constexpr std::size_t kOutBufferSize = 10000;
// Decrypted bytes one server read can yield, and the room kept for the
// unconsumed part of the current chunk.
inline constexpr std::size_t kPlainBufferSize = 28671;
inline constexpr std::size_t kRecvBufferReserve = 28671;

// The outbound of the entry types "ss" and "shadowsocks": the client side of
// the Shadowsocks AEAD protocol over one TCP connection to the server.
class Shadowsocks : public Outbound {
 public:
  Shadowsocks(Session* session, asio::io_context* io, asio::ip::tcp::socket* local_socket,
              asio::steady_timer* timer, std::vector<std::uint8_t>* local_buffer,
              std::vector<std::uint8_t>* remote_buffer);
  ~Shadowsocks() override;

  void start() override;
  void close() override;

  // Sizes the buffers, makes the cryptor and leaves the salt and the target
  // chunk in out_buffer. False for an unsupported cipher; the cryptor's
  // runtime errors (an empty password) propagate.
  bool init();
  // Appends one chunk (length block, payload block) holding the first n bytes
  // of data to out_buffer at out_len.
  void encrypt_chunk(const std::vector<std::uint8_t>& data, std::int32_t n);
  // Consumes every complete block in recv_buffer; payloads go to plain_buffer.
  void decrypt_chunks();
  void increment_decrypt_nonce();

  // Connectivity probe of the store's entry `index` (defined with the tester).
  bool init_for_test(std::int32_t index);
  asio::awaitable<TestResult> shadowsocks_test(std::int32_t index);

  asio::ip::tcp::socket remote_socket;
  std::unique_ptr<cryptor> crypto;
  std::vector<std::uint8_t> out_buffer;
  std::int32_t out_len = 0;
  std::vector<std::uint8_t> length_plain;
  std::vector<std::uint8_t> encrypt_nonce;
  std::vector<std::uint8_t> plain_buffer;
  std::vector<std::uint8_t> length_decrypted;
  std::vector<std::uint8_t> decrypt_nonce;
  std::vector<std::uint8_t> recv_buffer;
  std::int32_t recv_len = 0;
  bool expect_length = true;
  std::int32_t plain_len = 0;
  std::int32_t payload_len = 0;

 private:
  // The part that init and init_for_test share: fresh buffers (out_buffer with
  // `out_room` bytes after the salt), a new cryptor, and the salt and the
  // target chunk queued for the first write.
  bool prepare(const AppConfig::Shadowsocks& settings, const std::vector<std::uint8_t>& target,
               std::size_t out_room);

  void resolve();
  void on_resolve(const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results);
  void on_connect(const std::error_code& ec);

  void read_local();
  void on_read_local(const std::error_code& ec, std::size_t n);
  void write_remote();
  void on_write_remote(const std::error_code& ec);

  void read_salt();
  // Handles the end of stream, errors and a closed outbound of a read from
  // the server; true when the bytes read are to be decrypted.
  bool remote_read_succeeded(const std::error_code& ec);
  void on_read_salt(const std::error_code& ec, std::size_t n);
  void handle_salt(std::size_t n);
  // Decrypts what has arrived, then writes it to the client or reads more.
  void deliver_received();
  void read_remote();
  void on_read_remote(const std::error_code& ec, std::size_t n);
  void write_local();
  void on_write_local(const std::error_code& ec);

  // Moves n bytes just read from the server to the end of recv_buffer.
  void append_received(std::size_t n);
  // Removes n consumed bytes from the front of recv_buffer.
  void consume_received(std::size_t n);
};
