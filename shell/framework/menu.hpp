// The application menu as data; the backend shows it where the platform lets a user reach it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fw {

// Decoded picture: RGBA, 8 bits per channel, rows top to bottom.
struct Image {
  std::string rgba;
  std::uint32_t width = 0, height = 0;
};

struct AboutMetadata {
  std::optional<std::string> name, version, comments;
  std::optional<Image> icon;
};

struct MenuItem {
  enum class Kind { Custom, Separator, About, Quit, Cut, Copy, Paste, SelectAll };
  Kind kind = Kind::Custom;
  std::string id;    // Custom only: reaches the menu-event handler
  std::string text;  // Custom only: the standard items use the platform's titles
  bool enabled = true;
  std::optional<AboutMetadata> about;  // About only

  static MenuItem custom(std::string id, std::string text, bool enabled = true) {
    return {Kind::Custom, std::move(id), std::move(text), enabled, std::nullopt};
  }
  static MenuItem predefined(Kind kind) { return {kind, {}, {}, true, std::nullopt}; }
  static MenuItem about_item(AboutMetadata about) {
    return {Kind::About, {}, {}, true, std::move(about)};
  }
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

struct Menu {
  std::vector<Submenu> submenus;
};

struct MenuEvent {
  std::string id;
};

}  // namespace fw
