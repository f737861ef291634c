// The notification-area icon's menu and handlers, and the icon resource.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "gui_wx/my_taskbar_icon.h"
#include "platform/gui/app_icon_resource.h"
#include "platform/gui/icon_resource.h"
#include "tests/gui/panel_test_fixture.h"

namespace {

using testsupport::PanelWindow;
using testsupport::PumpFor;
using testsupport::U8;

// The call runs during static initialisation, before any test; the bool exists only to force it.
const bool kEnvironment = (testsupport::InstallPanelTestEnvironment(), true);

TEST(TrayMenu, RestoreThenExitNewOnEachRequest) {
  MyTaskBarIcon icon;
  // Each call returns a new menu owned by the caller, held here by unique_ptr.
  std::unique_ptr<wxMenu> first(icon.CreatePopupMenu());
  std::unique_ptr<wxMenu> second(icon.CreatePopupMenu());
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first.get(), second.get());
  const auto& items = first->GetMenuItems();
  ASSERT_EQ(items.size(), 2u);
  const wxMenuItem* restore = items[0];
  const wxMenuItem* exit = items[1];
  // The fixed ids 6000 and 6001 route the menu picks to the restore and exit handlers.
  EXPECT_EQ(restore->GetId(), 6000);
  EXPECT_EQ(U8(restore->GetItemLabel()), "恢复窗口");
  EXPECT_EQ(exit->GetId(), 6001);
  EXPECT_EQ(U8(exit->GetItemLabel()), "退出");
  // Both items are plain, enabled and without help text.
  for (const wxMenuItem* item : items) {
    EXPECT_EQ(item->GetKind(), wxITEM_NORMAL);
    EXPECT_EQ(item->GetHelp(), "");
    EXPECT_TRUE(item->IsEnabled());
  }
}

TEST(TrayHandlers, RestoreAndDoubleClickShowTheHiddenWindow) {
  PanelWindow window;
  MyFrame* frame = window.frame;
  MyTaskBarIcon icon;
  wxTaskBarIconEvent dclick(wxEVT_TASKBAR_LEFT_DCLICK, &icon);

  frame->Hide();
  icon.OnLeftButtonDClick(dclick);
  // m_frame is not set yet, so the double click has nothing to show.
  EXPECT_FALSE(frame->IsShown()) << "without its window the icon does nothing";

  icon.m_frame = frame;
  wxCommandEvent restore(wxEVT_MENU, ID_TRAY_RESTORE);
  icon.OnMenuRestore(restore);
  EXPECT_TRUE(frame->IsShown());
  // Lets the show be processed before the window is hidden again.
  PumpFor(std::chrono::milliseconds(200));

  frame->Hide();
  PumpFor(std::chrono::milliseconds(100));
  icon.OnLeftButtonDClick(dclick);
  EXPECT_TRUE(frame->IsShown());
  // Shown means restored, not left minimised.
  EXPECT_FALSE(frame->IsIconized());
}

TEST(IconResource, MissingGroupFailsAndTheProgramIconHasItsFivePictures) {
  // This test program does not carry the product's icon group.
  EXPECT_FALSE(LoadIconResource(kAppIconResourceName).has_value());
  EXPECT_FALSE(LoadIconResourceDefaultSize(kAppIconResourceName).IsOk());

  // Registers the program's icon group, after which the same lookups succeed.
  RegisterAppIconResource();
  const auto bundle = LoadIconResource(kAppIconResourceName);
  ASSERT_TRUE(bundle.has_value());
  ASSERT_EQ(bundle->GetIconCount(), 5u);
  std::set<int> sizes;
  for (std::size_t i = 0; i < bundle->GetIconCount(); ++i) {
    const wxIcon icon = bundle->GetIconByIndex(i);
    ASSERT_TRUE(icon.IsOk());
    EXPECT_EQ(icon.GetWidth(), icon.GetHeight());
    sizes.insert(icon.GetWidth());
  }
  // Five square pictures, one of each of these sizes.
  EXPECT_EQ(sizes, (std::set<int>{16, 32, 64, 128, 256}));
  EXPECT_TRUE(LoadIconResourceDefaultSize(kAppIconResourceName).IsOk());
}

TEST(IconResource, AGroupWithAPictureThatDoesNotRenderFails) {
  // One picture that does not render makes the whole group fail, even though its other picture is
  // the program's large icon.
  RegisterIconResource("broken", {{16, "<svg this is not"}, {32, kAppIconLargeSvg}});
  EXPECT_FALSE(LoadIconResource("broken").has_value());
  // A group with no pictures fails too.
  RegisterIconResource("empty", {});
  EXPECT_FALSE(LoadIconResource("empty").has_value());
}

}  // namespace
