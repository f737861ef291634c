#pragma once

// Command ids shared by the main window's menus and toolbar, the server
// list's context menu and the notification-area menu. Toolbar tools reuse
// the menu ids so that both reach the same handlers.
enum CommandId : int {
    // Notification-area menu.
    ID_TRAY_RESTORE = 6000,
    ID_TRAY_EXIT = 6001,

    // File menu.
    ID_IMPORT_CONFIG = 6002,
    ID_EXPORT_CONFIG = 6007,
    ID_AUTO_START = 6011,
    ID_START_MINIMIZED = 6013,

    // View menu.
    ID_SHOW_LOG = 6019,

    // Edit menu, toolbar and the server list's context menu.
    ID_ADD_PROXY = 6022,
    ID_EDIT_PROXY = 6023,
    ID_DELETE_PROXY = 6024,
    ID_START_PROXY = 6025,
    ID_STOP_PROXY = 6026,
    ID_MOVE_UP = 6031,
    ID_MOVE_DOWN = 6032,
    ID_PROXY_DETAILS = 6033,

    // Routing-mode radio items.
    ID_MODE_GLOBAL = 6034,
    ID_MODE_RULE = 6036,
    ID_MODE_DIRECT = 6037,

    // Help menu.
    ID_USER_GUIDE = 6048,
    ID_COMMON_QUESTIONS = 6049,
    ID_AIRPORT_RECOMMEND = 6050,
    ID_VPS_RECOMMEND = 6051,
    ID_CHECK_UPDATE = 6052,

    // Toolbar.
    ID_TOGGLE_PROXY = 6057,
    ID_MODE_CHOICE = 6067,
};
