// Dialog templates and texts for the dialog manager's tests (a language library "UiTest0409").
#include "win/module.h"

namespace {

const winplat::ResourceString kStrings[] = {
    {1, "Server name:"},
    {2, "The value %d is out of range (%s)."},
    {3, "IPP settings"},
};

const winplat::ResourceDialog kDialogs[] = {
    // A form with one control of most kinds.
    {100, R"(
dialog 0 0 200 120 "Port settings"
static -1 7 9 60 10 @1
edit 1001 70 7 120 12 limit=8
edit 1002 70 22 40 12 number limit=5
updown 1003 110 22 10 12 autobuddy setbuddyint arrowkeys
checkbox 1004 7 40 100 10 "Print a banner page"
combo 1005 7 55 100 60
edit 1006 70 72 120 12 password
default ok 90 100 50 14 "OK"
button cancel 144 100 50 14 "Cancel"
)"},
    // Two property-sheet pages.
    {101, R"(
dialog 0 0 180 80 "General" child
static -1 7 9 60 10 "Queue:"
edit 1010 70 7 100 12 limit=31
)"},
    {102, R"(
dialog 0 0 180 80 @3 child
checkbox 1020 7 7 120 10 "Send jobs in pieces"
)"},
    // Broken templates: each fails to open.
    {110, R"(
dialog 0 0 100 50 "Bad kind"
slider 1000 5 5 50 10
)"},
    {111, R"(
dialog 0 0 100 50 "Too wide"
edit 1000 60 5 50 10
)"},
    {112, R"(
dialog 0 0 100 50 "No text"
static 1000 5 5 50 10 @9999
)"},
    // A host dialog with a child dialog inside it, and a list view.
    {120, R"(
dialog 0 0 220 140 "Add a port"
static 1032 7 7 206 100 hidden
listview 1004 7 110 206 24 report singlesel
default ok 120 124 40 14 "OK"
)"},
    {121, R"(
dialog 7 7 200 90 "" child control
edit 211 7 7 100 12
)"},
};

// A notification-area menu and a list's menu; broken menus, each failing to load.
const winplat::ResourceMenu kMenus[] = {
    {300, R"(
popup "Monitor"
  item 305 "Show"
  item 306 "Hide"
  separator
  item 307 @3
  popup "More"
    item 309 "Refresh" checked
  end
  item 308 "Exit" default
end
popup "List"
  item 311 "Printer properties" grayed
end
)"},
    {320, "popup \"A\"\n  slider 5 \"B\"\nend\n"},
    {321, "popup \"A\"\n  item 5 \"B\"\n"},
    {322, "popup \"A\"\n  item 5 @9999\nend\n"},
    {323, "popup \"A\"\n  item 0 \"B\"\nend\n"},
    {324, "item 5 \"B\"\nend\n"},
    {325, "popup \"A\"\n  item 5 \"B\" bold\nend\n"},
};

const winplat::ResourceIcon kIcons[] = {
    {500, "printer with a clock"},
};

}  // namespace

PORTWISE_RESOURCE_TABLE(kStrings, nullptr, kDialogs, kMenus, kIcons)
