// Typing on an X display with XTest, as a program that types for the user
// does: any character through a keycode that has no keysyms, remapped to the
// character's keysym before each press.
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace uitest {

// A keycode without keysyms (0: none).
inline KeyCode SpareKeyCode(::Display* dpy) {
    int low = 0, high = 0, per = 0;
    XDisplayKeycodes(dpy, &low, &high);
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(low), high - low + 1, &per);
    KeyCode spare = 0;
    for (int code = high; code >= low && spare == 0; --code) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && map[(code - low) * per + i] == NoSymbol;
        if (empty) spare = static_cast<KeyCode>(code);
    }
    XFree(map);
    return spare;
}

// Types `text` on `spare`: each character's keysym (0x1000000 + U beyond
// Latin-1), then `press(spare)`, which presses, releases and lets the window
// handle the key.
template <class Press>
void TypeOnSpareKey(::Display* dpy, KeyCode spare, const std::u32string& text, Press press) {
    for (char32_t c : text) {
        KeySym sym = c < 0x100 ? static_cast<KeySym>(c) : static_cast<KeySym>(0x1000000 + c);
        XChangeKeyboardMapping(dpy, spare, 1, &sym, 1);
        XSync(dpy, False);
        press(spare);
    }
}

}  // namespace uitest
