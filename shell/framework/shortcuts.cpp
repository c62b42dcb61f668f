#include "shortcuts.hpp"

namespace fw {

namespace {

struct Names {
  const char* x11;
  const char* text;
};

Names names(Key k) {
  switch (k) {
    case Key::Backslash:
      return {"backslash", "Backslash"};
    case Key::Slash:
      return {"slash", "Slash"};
  }
  return {"", ""};
}

}  // namespace

std::string accelerator(const Shortcut& s) {
  std::string a;
  if (s.modifiers & kShift) a += "<Shift>";
  if (s.modifiers & kControl) a += "<Control>";
  if (s.modifiers & kAlt) a += "<Alt>";
  if (s.modifiers & kSuper) a += "<Super>";
  return a + names(s.key).x11;
}

std::string describe(const Shortcut& s) {
  std::string d;
  if (s.modifiers & kShift) d += "shift+";
  if (s.modifiers & kControl) d += "control+";
  if (s.modifiers & kAlt) d += "alt+";
  if (s.modifiers & kSuper) d += "super+";
  return d + names(s.key).text;
}

}  // namespace fw
