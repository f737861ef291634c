// The product's entry point and the resources built into its executable.
#include "gui_wx/main_frame/my_app.h"
#include "platform/gui/app_icon_resource.h"

namespace {

const bool kResourcesRegistered = (RegisterAppIconResource(), true);

}  // namespace

wxIMPLEMENT_APP(MyApp);
