#pragma once
// In-process GUI test harness: a real wxApp on a real X display (Xvfb), an
// event pump bounded in time, and modal boxes answered through
// wxModalDialogHook. Include once per GUI test executable and call
// testsupport::InstallGuiEnvironment() from a global initializer or main.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/wx.h>

namespace testsupport {

// Starts Xvfb on a free display number when no display is set (CI runs the
// suite under xvfb-run, so this is for runs by hand).
class XvfbIfNeeded {
 public:
  XvfbIfNeeded() {
    const char* display = getenv("DISPLAY");
    if (display && *display) return;
    for (int n = 90 + (getpid() % 400); n < 990; ++n) {
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (access(lock.c_str(), F_OK) == 0) continue;
      pid_ = fork();
      if (pid_ == 0) {
        std::string arg = ":" + std::to_string(n);
        execlp("Xvfb", "Xvfb", arg.c_str(), "-screen", "0", "1600x1200x24", "-nolisten", "tcp", (char*)nullptr);
        _exit(127);
      }
      std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      for (int i = 0; i < 100 && access(socket.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      setenv("DISPLAY", (":" + std::to_string(n)).c_str(), 1);
      return;
    }
  }
  ~XvfbIfNeeded() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "gui_test";
    static char* argv[] = {name, nullptr};
    wxApp::SetInstance(new wxApp());
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "cannot open the display";
    wxTheApp->OnInit();
  }
  void TearDown() override {
    wxTheApp->OnExit();
    wxEntryCleanup();
  }

 private:
  XvfbIfNeeded xvfb_;
};

inline void InstallGuiEnvironment() { ::testing::AddGlobalTestEnvironment(new GuiEnvironment); }

// Runs the toolkit's events (queued events included) until `done` holds or
// `timeout` passes; returns whether `done` held.
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  wxEventLoopBase* active = wxEventLoopBase::GetActive();
  std::unique_ptr<wxGUIEventLoop> own;
  std::unique_ptr<wxEventLoopActivator> activator;
  if (!active) {
    own = std::make_unique<wxGUIEventLoop>();
    activator = std::make_unique<wxEventLoopActivator>(own.get());
    active = own.get();
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (active->Pending()) active->Dispatch();
    wxTheApp->ProcessPendingEvents();
    wxTheApp->ProcessIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline void PumpFor(std::chrono::milliseconds span) {
  PumpUntil([] { return false; }, span);
}

// Answers every modal dialog while it exists: records what was shown and
// returns the id that `answer` chooses (default: wxID_OK). `answer` may also
// act on the dialog (fill controls, press its OK button) and return
// wxID_NONE to let it show normally.
class ModalAnswerer : public wxModalDialogHook {
 public:
  struct Shown {
    std::string caption;
    std::string message;  // for message boxes
    long style = 0;       // for message boxes
    wxDialog* dialog = nullptr;
  };
  using Answer = std::function<int(wxDialog*)>;

  explicit ModalAnswerer(Answer answer = nullptr) : answer_(std::move(answer)) { Register(); }
  ~ModalAnswerer() override { Unregister(); }

  const std::vector<Shown>& shown() const { return shown_; }
  void set_answer(Answer answer) { answer_ = std::move(answer); }

 protected:
  int Enter(wxDialog* dialog) override {
    Shown s;
    s.caption = dialog->GetTitle().utf8_string();
    s.dialog = dialog;
    if (auto* box = dynamic_cast<wxMessageDialog*>(dialog)) {
      s.message = box->GetMessage().utf8_string();
      s.style = box->GetMessageDialogStyle();
    }
    shown_.push_back(s);
    return answer_ ? answer_(dialog) : wxID_OK;
  }
  void Exit(wxDialog*) override {}

 private:
  Answer answer_;
  std::vector<Shown> shown_;
};

}  // namespace testsupport
