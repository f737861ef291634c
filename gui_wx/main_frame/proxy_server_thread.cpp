// The listener thread's run of the local SOCKS5 endpoint.
#include <exception>
#include <string>

#include <asio/io_context.hpp>
#include <spdlog/spdlog.h>
#include <wx/msgdlg.h>

#include "config/config_holder.h"
#include "gui_wx/main_frame/my_frame.h"
#include "proxy/proxy_server.h"

// Runs on the listener thread until the server returns, throws, or has its io_context stopped.
void MyFrame::RunProxyServer() {
  asio::io_context io;
  {
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    // If StopProxyServer already ran, this returns without starting. Otherwise &io is published
    // under the same mutex, so StopProxyServer can reach it.
    if (m_listenerStopRequested) return;
    m_listenerIo = &io;
  }
  const auto port = m_config->listen_port;
  std::string failure;
  try {
    ::RunProxyServer(m_config, io);
  } catch (const ListenerError& e) {
    spdlog::error("Local proxy cannot listen on 0.0.0.0:{}: {} failed: {}", port, e.step, e.code.message());
    failure = e.step + ": " + e.code.message();
  } catch (const std::exception& e) {
    spdlog::error("Local proxy on 0.0.0.0:{} stopped: {}", port, e.what());
    failure = e.what();
  }
  {
    std::lock_guard<std::mutex> lock(m_listenerMutex);
    // The pointer is cleared before io goes out of scope, so StopProxyServer never stops a
    // destroyed context.
    m_listenerIo = nullptr;
  }
  // Boxes belong to the GUI thread; the window drops the call if it goes first.
  if (!failure.empty()) CallAfter([this, failure] { ShowListenerError(failure); });
}

void MyFrame::StopProxyServer() {
  std::lock_guard<std::mutex> lock(m_listenerMutex);
  m_listenerStopRequested = true;
  // The flag is set first, so a listener that has not yet published its context will return
  // without starting.
  if (m_listenerIo) m_listenerIo->stop();
}

void MyFrame::ShowListenerError(const std::string& reason) {
  const wxString text = wxString::Format(wxString::FromUTF8("本地代理无法在端口 %lld 上启动：\n%s"),
                                         static_cast<long long>(m_config->listen_port), wxString::FromUTF8(reason));
  wxMessageBox(text, wxString::FromUTF8("错误"), wxOK | wxICON_ERROR, nullptr);
}
