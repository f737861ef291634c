#pragma once
// In-process GUI test harness: a real wxApp on a real X display (Xvfb), an
// event pump bounded in time, and modal boxes answered through
// wxModalDialogHook. Include once per GUI test executable and call
// testsupport::InstallGuiEnvironment() from a global initializer or main.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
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

#include "tests/support/xvfb.h"

namespace testsupport {

// A real wxApp on an X server of the test process's own, so tests that
// drive the real pointer never meet another test's windows.
class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      xvfb_.emplace();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    static int argc = 1;
    static char name[] = "gui_test";
    static char* argv[] = {name, nullptr};
    wxApp::SetInstance(new wxApp());
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "cannot open the " << xvfb_->Describe();
    started_ = true;
    wxTheApp->OnInit();
  }
  void TearDown() override {
    if (started_) {
      wxTheApp->OnExit();
      wxEntryCleanup();
    }
    xvfb_.reset();
  }

 private:
  std::optional<Xvfb> xvfb_;
  bool started_ = false;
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
