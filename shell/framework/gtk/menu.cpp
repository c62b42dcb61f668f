// The application menu on GTK: shown as the overlay's context menu, where a user of a frameless
// window can reach it; About opens the standard About dialog.
#include "backend.hpp"

namespace fw::gtk {

namespace {

// Each connected item owns one of these. The item and handler are copies because popup_menu's own
// are gone by the time the user clicks; app and view are borrowed and must outlive the menu.
struct ItemContext {
  GtkApp* app;
  WebKitWebView* view;
  MenuItem item;
  MenuHandler handler;
};

// Returns a new reference the caller must release, or null when the width is zero or the data is
// not exactly four bytes per pixel: a 16 by 16 image needs 1024 bytes.
GdkPixbuf* pixbuf(const Image& image) {
  if (image.width == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return nullptr;
  }
  // The bytes are copied, so the pixbuf does not depend on the image's lifetime; it keeps its own
  // reference after the unref below.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* p =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  return p;
}

void show_about(const AboutMetadata& m) {
  GtkWidget* dialog = gtk_about_dialog_new();
  auto* about = GTK_ABOUT_DIALOG(dialog);
  if (m.name) gtk_about_dialog_set_program_name(about, m.name->c_str());
  if (m.version) gtk_about_dialog_set_version(about, m.version->c_str());
  if (m.comments) gtk_about_dialog_set_comments(about, m.comments->c_str());
  if (m.icon) {
    if (GdkPixbuf* logo = pixbuf(*m.icon)) {
      gtk_about_dialog_set_logo(about, logo);
      g_object_unref(logo);
    }
  }
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // The dialog does not block: showing it returns at once, and any response, closing included,
  // destroys it.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void activate(GtkMenuItem*, gpointer data) {
  auto* c = static_cast<ItemContext*>(data);
  using K = MenuItem::Kind;
  switch (c->item.kind) {
    case K::Custom:
      if (c->handler) c->handler(*c->app, MenuEvent{c->item.id});
      break;
    case K::About:
      show_about(c->item.about.value_or(AboutMetadata{}));
      break;
    case K::Quit:
      c->app->exit(0);
      break;
    case K::Cut:
      webkit_web_view_execute_editing_command(c->view, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case K::Copy:
      webkit_web_view_execute_editing_command(c->view, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case K::Paste:
      webkit_web_view_execute_editing_command(c->view, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case K::SelectAll:
      webkit_web_view_execute_editing_command(c->view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    // build_item connects no signal to a separator, so this case only completes the switch.
    case K::Separator:
      break;
  }
}

// The platform's own titles for the standard items.
const char* standard_title(MenuItem::Kind k) {
  using K = MenuItem::Kind;
  switch (k) {
    case K::About:
      return "_About";
    case K::Quit:
      return "_Quit";
    case K::Cut:
      return "Cu_t";
    case K::Copy:
      return "_Copy";
    case K::Paste:
      return "_Paste";
    case K::SelectAll:
      return "Select _All";
    default:
      return "";
  }
}

GtkWidget* build_item(GtkApp& app, WebKitWebView* view, const MenuItem& item,
                      const MenuHandler& handler) {
  if (item.kind == MenuItem::Kind::Separator) return gtk_separator_menu_item_new();
  // A custom text is shown literally, underscores included, while in a standard title the
  // underscore marks the access key: "Cu_t" answers to T.
  GtkWidget* w = item.kind == MenuItem::Kind::Custom
                     ? gtk_menu_item_new_with_label(item.text.c_str())
                     : gtk_menu_item_new_with_mnemonic(standard_title(item.kind));
  gtk_widget_set_sensitive(w, item.enabled);
  auto* ctx = new ItemContext{&app, view, item, handler};
  // The context is freed with the signal connection, so it lives as long as the item can still be
  // activated.
  g_signal_connect_data(
      w, "activate", G_CALLBACK(activate), ctx,
      [](gpointer p, GClosure*) { delete static_cast<ItemContext*>(p); }, GConnectFlags(0));
  return w;
}

}  // namespace

void GtkApp::popup_menu(WebWindow& window, GdkEvent* event) {
  std::optional<Menu> menu;
  MenuHandler handler;
  {
    // Both are copied under the lock so that building the menu, and later the handler, run without
    // holding it.
    std::lock_guard lock(menu_m_);
    menu = menu_;
    handler = menu_handler_;
  }
  // With no menu set nothing pops up, and on_context_menu still suppresses the web view's own.
  if (!menu) return;
  GtkWidget* top = gtk_menu_new();
  for (const auto& sub : menu->submenus) {
    GtkWidget* entry = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* items = gtk_menu_new();
    for (const auto& item : sub.items) {
      gtk_menu_shell_append(GTK_MENU_SHELL(items),
                            build_item(*this, window.web_view(), item, handler));
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), items);
    gtk_menu_shell_append(GTK_MENU_SHELL(top), entry);
  }
  gtk_widget_show_all(top);
  // The menu frees itself once closed.
  g_signal_connect(top, "deactivate", G_CALLBACK(+[](GtkWidget* m, gpointer) {
                     // Destruction waits for an idle callback because GTK emits deactivate before
                     // the chosen item's activate; destroying the menu here would free that item
                     // and its ItemContext too early.
                     g_idle_add(
                         [](gpointer w) {
                           gtk_widget_destroy(GTK_WIDGET(w));
                           return G_SOURCE_REMOVE;
                         },
                         m);
                   }),
                   nullptr);
  gtk_menu_attach_to_widget(GTK_MENU(top), GTK_WIDGET(window.web_view()), nullptr);
  gtk_menu_popup_at_pointer(GTK_MENU(top), event);
}

}  // namespace fw::gtk
