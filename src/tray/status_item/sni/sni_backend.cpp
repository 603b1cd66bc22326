#include "tray/status_item/sni/sni_backend.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>

#include "core/log.hpp"
#include "shell/app.hpp"

namespace taloma::tray::sni {

namespace {

const std::string kTrayTarget = log::module_target("tray");

// Bus round trips made on the main thread wait at most this long.
constexpr int kBusCallTimeoutMs = 5000;

// A refused registration is tried again after 100 ms, then 200, 400, ... (about 6 s in all).
constexpr int kRegisterAttempts = 7;
constexpr guint kRegisterFirstRetryMs = 100;

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <property name="XAyatanaOrderingIndex" type="u" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)xml";

GDBusInterfaceInfo* item_interface_info() {
  static GDBusInterfaceInfo* info = [] {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!node) throw std::logic_error(std::string("status item introspection: ") + error->message);
    // Kept for the process: the registrations point into it.
    return g_dbus_interface_info_ref(node->interfaces[0]);
  }();
  return info;
}

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

core::Status item_error(std::string message) { return core::app_error("TRAY_ITEM_ERROR", message); }

core::Status check_icon(const std::optional<TrayItemIcon>& icon) {
  if (!icon) return {};
  const auto expected = static_cast<std::uint64_t>(icon->width) * icon->height * 4;
  if (icon->width > 4096 || icon->height > 4096 || expected != icon->rgba.size()) {
    return item_error("the icon's pixels do not match its size");
  }
  return {};
}

GVariant* pixmaps(const std::optional<TrayItemIcon>& icon, bool as_template = false) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (icon && icon->width > 0 && icon->height > 0) {
    const auto argb = argb32_network_order(as_template ? panel_template_pixels(*icon) : icon->rgba);
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", static_cast<gint32>(icon->width), static_cast<gint32>(icon->height), bytes);
  }
  return g_variant_builder_end(&b);
}

void set_or_remove(DbusmenuMenuitem* mi, const char* property, const std::optional<std::string>& value) {
  if (value) {
    dbusmenu_menuitem_property_set(mi, property, value->c_str());
  } else if (dbusmenu_menuitem_property_exist(mi, property)) {
    dbusmenu_menuitem_property_remove(mi, property);
  }
}

// Everything of an entry that is a property rather than structure.
void apply_properties(DbusmenuMenuitem* mi, const shell::MenuItem& item) {
  if (item.kind == shell::MenuItemKind::Separator) {
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    return;
  }
  dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, dbusmenu_label(item.text).c_str());
  dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
  if (item.kind == shell::MenuItemKind::Check) {
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       item.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                    : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }
  if (item.kind == shell::MenuItemKind::Submenu) {
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY, DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
  }
  set_or_remove(mi, DBUSMENU_MENUITEM_PROP_ICON_NAME,
                item.symbol ? std::optional<std::string>(item.symbol->name) : std::nullopt);
  set_or_remove(mi, DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC,
                item.symbol ? std::optional<std::string>(item.symbol->accessibility) : std::nullopt);
}

// What decides whether a changed model can be patched in place: kinds, ids and nesting.
bool same_shape(GList* children, const std::vector<shell::MenuItem>& items,
                const std::map<DbusmenuMenuitem*, std::pair<std::string, shell::MenuItemKind>>& known) {
  if (g_list_length(children) != items.size()) return false;
  std::size_t i = 0;
  for (GList* l = children; l; l = l->next, ++i) {
    auto* mi = DBUSMENU_MENUITEM(l->data);
    auto it = known.find(mi);
    if (it == known.end() || it->second.first != items[i].id || it->second.second != items[i].kind) return false;
    if (!same_shape(dbusmenu_menuitem_get_children(mi), items[i].submenu, known)) return false;
  }
  return true;
}

void patch_properties(GList* children, const std::vector<shell::MenuItem>& items) {
  std::size_t i = 0;
  for (GList* l = children; l; l = l->next, ++i) {
    auto* mi = DBUSMENU_MENUITEM(l->data);
    apply_properties(mi, items[i]);
    patch_properties(dbusmenu_menuitem_get_children(mi), items[i].submenu);
  }
}

}  // namespace

std::vector<std::uint8_t> argb32_network_order(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> out(rgba.size() / 4 * 4);
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out[i] = rgba[i + 3];
    out[i + 1] = rgba[i];
    out[i + 2] = rgba[i + 1];
    out[i + 3] = rgba[i + 2];
  }
  return out;
}

std::vector<std::uint8_t> panel_template_pixels(const TrayItemIcon& icon) {
  // A template is a shape in its alpha alone, black as drawn, which the system tints to suit the
  // bar. Panels here draw pixels as they are: the shape in a light tone with a dark rim shows
  // on dark and on light bars alike.
  constexpr int kRim = 2;
  constexpr double kLight = 0xf2, kDark = 0x1e;
  const int w = static_cast<int>(icon.width), h = static_cast<int>(icon.height);
  std::vector<std::uint8_t> out(icon.rgba.size());
  if (static_cast<std::size_t>(w) * h * 4 != icon.rgba.size()) return out;
  const auto alpha = [&](int x, int y) { return icon.rgba[(static_cast<std::size_t>(y) * w + x) * 4 + 3] / 255.0; };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double a = alpha(x, y);
      double rim = 0;
      for (int dy = -kRim; dy <= kRim; ++dy) {
        for (int dx = -kRim; dx <= kRim; ++dx) {
          const int nx = x + dx, ny = y + dy;
          if (dx * dx + dy * dy > kRim * kRim || nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
          rim = std::max(rim, alpha(nx, ny));
        }
      }
      // The light shape over its dark rim.
      const double under = rim * (1 - a);
      const double total = a + under;
      const double tone = total > 0 ? (kLight * a + kDark * under) / total : 0;
      auto* px = &out[(static_cast<std::size_t>(y) * w + x) * 4];
      px[0] = px[1] = px[2] = static_cast<std::uint8_t>(std::lround(tone));
      px[3] = static_cast<std::uint8_t>(std::lround(total * 255));
    }
  }
  return out;
}

std::string dbusmenu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

struct SniStatusItemBackend::Impl : std::enable_shared_from_this<Impl> {
  // One item id. Entries stay for the backend's life, so a D-Bus callback still queued after a
  // hide finds its entry and sees that it is hidden.
  struct Entry {
    Impl* owner = nullptr;  // entries never outlive their owner
    std::string id;
    std::string bus_name;
    TrayItemAttributes attributes;  // as shown
    std::string label;              // XAyatanaLabel

    bool visible = false;
    std::uint64_t generation = 0;  // raised by every show and hide
    GDBusConnection* connection = nullptr;
    guint object_id = 0;
    guint watch_id = 0;
    // Raised whenever the watcher's name gains or loses an owner: a retry of an older owner's
    // registration is dropped.
    std::uint64_t watcher_epoch = 0;
    bool registered = false;  // the present watcher took the item
    guint retry_source = 0;
    DbusmenuServer* server = nullptr;
    DbusmenuMenuitem* root = nullptr;
    // The model id and kind each drawn entry was built from.
    std::map<DbusmenuMenuitem*, std::pair<std::string, shell::MenuItemKind>> drawn;
  };

  SniSink sink;
  std::map<std::string, std::unique_ptr<Entry>> entries;
  // The session bus, kept from the first show on: dropping the last reference would close it.
  GDBusConnection* bus = nullptr;
  int next_name = 1;

  Entry* find(const std::string& id) {
    auto it = entries.find(id);
    return it == entries.end() ? nullptr : it->second.get();
  }
  Entry* shown(const std::string& id) {
    Entry* e = find(id);
    return e && e->visible ? e : nullptr;
  }

  void emit(Entry& e, const char* signal, GVariant* args = nullptr) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(e.connection, nullptr, kItemPath, kItemInterface, signal, args, &error)) {
      log::debug(kTrayTarget, "[tray] status item signal {} not sent: {}", signal, take_error(error));
    }
  }

  // ---- menu ----

  struct Activation {
    std::weak_ptr<Impl> impl;
    std::string id;
  };

  static void on_item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    // Handled from the loop, not inside dbusmenu's own dispatch: the handler may replace the very
    // menu whose entry is being activated.
    auto* later = new Activation(*static_cast<Activation*>(data));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* a = static_cast<Activation*>(p);
          if (auto impl = a->impl.lock(); impl && impl->sink.menu_event) impl->sink.menu_event(a->id);
          return G_SOURCE_REMOVE;
        },
        later, [](gpointer p) { delete static_cast<Activation*>(p); });
  }

  DbusmenuMenuitem* build_item(Entry& e, const shell::MenuItem& item) {
    DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
    e.drawn[mi] = {item.id, item.kind};
    apply_properties(mi, item);
    for (const auto& child : item.submenu) {
      DbusmenuMenuitem* c = build_item(e, child);
      dbusmenu_menuitem_child_append(mi, c);
      g_object_unref(c);
    }
    if (!item.id.empty() && item.kind != shell::MenuItemKind::Separator) {
      g_signal_connect_data(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated),
                            new Activation{weak_from_this(), item.id},
                            [](gpointer p, GClosure*) { delete static_cast<Activation*>(p); }, GConnectFlags{});
    }
    return mi;
  }

  // A new root: the server announces it with LayoutUpdated.
  void draw_menu(Entry& e) {
    e.drawn.clear();
    DbusmenuMenuitem* root = dbusmenu_menuitem_new();
    if (e.attributes.menu) {
      for (const auto& item : e.attributes.menu->items) {
        DbusmenuMenuitem* c = build_item(e, item);
        dbusmenu_menuitem_child_append(root, c);
        g_object_unref(c);
      }
    }
    dbusmenu_server_set_root(e.server, root);
    if (e.root) g_object_unref(e.root);
    e.root = root;
  }

  // ---- the item object ----

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* e = static_cast<Entry*>(data);
    std::optional<MouseButton> button;
    gint32 x = 0, y = 0;
    const std::string_view name = method;
    if (name == "Activate") button = MouseButton::Left;
    else if (name == "ContextMenu") button = MouseButton::Right;  // the host shows the menu itself
    else if (name == "SecondaryActivate") button = MouseButton::Middle;
    if (button) g_variant_get(parameters, "(ii)", &x, &y);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!button || !e->visible) return;
    const auto& sink = e->owner->sink;
    if (!sink.tray_event) return;
    for (auto state : {MouseButtonState::Down, MouseButtonState::Up}) {
      TrayItemEvent event;
      event.kind = TrayEventKind::Click;
      event.id = e->id;
      event.position = {static_cast<double>(x), static_cast<double>(y)};
      event.button = button;
      event.button_state = state;
      sink.tray_event(event);
      if (!e->visible) return;
    }
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                               GError** error, gpointer data) {
    auto* e = static_cast<Entry*>(data);
    const std::string_view p = property;
    const auto& a = e->attributes;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(e->id.c_str());
    if (p == "Title") return g_variant_new_string(e->owner->sink.title.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmaps(a.icon, a.icon_as_template);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return pixmaps(std::nullopt);
    if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName" || p == "XAyatanaLabelGuide") {
      return g_variant_new_string("");
    }
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(std::nullopt), a.tooltip.value_or("").c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(a.menu_on_left_click);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    if (p == "XAyatanaLabel") return g_variant_new_string(e->label.c_str());
    if (p == "XAyatanaOrderingIndex") return g_variant_new_uint32(0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // ---- the watcher ----

  struct WatchToken {
    std::weak_ptr<Impl> impl;
    std::string id;
    std::uint64_t generation;
  };

  // One registration attempt with the watcher that owns the name now.
  struct Attempt {
    std::weak_ptr<Impl> impl;
    std::string id;
    std::uint64_t generation;
    std::uint64_t epoch;
    int number;  // from 1
  };

  // The entry an attempt was made for, while it is still shown to the same watcher.
  Entry* current(const Attempt& a) {
    Entry* e = shown(a.id);
    return e && e->generation == a.generation && e->watcher_epoch == a.epoch ? e : nullptr;
  }

  void cancel_retry(Entry& e) {
    if (e.retry_source) g_source_remove(e.retry_source);
    e.retry_source = 0;
  }

  void register_with_watcher(Entry& e, int number) {
    auto* attempt = new Attempt{weak_from_this(), e.id, e.generation, e.watcher_epoch, number};
    g_dbus_connection_call(
        e.connection, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", e.bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Attempt> a(static_cast<Attempt*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) g_variant_unref(reply);
          auto impl = a->impl.lock();
          Entry* e = impl ? impl->current(*a) : nullptr;
          if (!e) {
            if (error) g_error_free(error);
            return;
          }
          if (reply) {
            e->registered = true;
            return;
          }
          const std::string why = take_error(error);
          if (a->number >= kRegisterAttempts) {
            log::warn(kTrayTarget, "[tray] The status notifier watcher refused the item: {}", why);
            return;
          }
          // A watcher that has just taken its name may not have exported its object yet.
          log::debug(kTrayTarget, "[tray] status item registration {} failed, retrying: {}", a->number, why);
          impl->schedule_retry(*e, a->number + 1);
        },
        attempt);
  }

  void schedule_retry(Entry& e, int number) {
    cancel_retry(e);
    const guint delay_ms = kRegisterFirstRetryMs << (number - 2);
    auto* next = new Attempt{weak_from_this(), e.id, e.generation, e.watcher_epoch, number};
    e.retry_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, delay_ms,
        [](gpointer data) -> gboolean {
          auto* a = static_cast<Attempt*>(data);
          auto impl = a->impl.lock();
          if (!impl) return G_SOURCE_REMOVE;
          // This source ends here: an entry still naming it must not remove it later.
          const guint self = g_source_get_id(g_main_current_source());
          if (Entry* e = impl->find(a->id); e && e->retry_source == self) e->retry_source = 0;
          if (Entry* e = impl->current(*a)) impl->register_with_watcher(*e, a->number);
          return G_SOURCE_REMOVE;
        },
        next, [](gpointer data) { delete static_cast<Attempt*>(data); });
  }

  // The item a watcher token names, kept alive with its backend while the caller uses it.
  struct Watched {
    std::shared_ptr<Impl> impl;
    Entry* entry = nullptr;
  };

  // The watcher came or went: the item it watched is no longer registered, and what was under
  // way with the old one is dropped. No entry when the token's item is gone or shown afresh.
  static Watched forget_watcher(const WatchToken& token) {
    Watched watched{token.impl.lock()};
    if (!watched.impl) return watched;
    Entry* e = watched.impl->shown(token.id);
    if (!e || e->generation != token.generation) return watched;
    watched.impl->cancel_retry(*e);
    e->watcher_epoch += 1;
    e->registered = false;
    watched.entry = e;
    return watched;
  }

  // A watcher took the name (the first one, or a restarted one): register with it afresh.
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    if (auto watched = forget_watcher(*static_cast<WatchToken*>(data)); watched.entry) {
      watched.impl->register_with_watcher(*watched.entry, 1);
    }
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    (void)forget_watcher(*static_cast<WatchToken*>(data));
  }

  // ---- show and hide ----

  core::Status show(const std::string& id, const TrayItemAttributes& attributes) {
    auto& slot = entries[id];
    if (!slot) {
      slot = std::make_unique<Entry>();
      slot->owner = this;
      slot->id = id;
      slot->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(next_name++);
    }
    Entry& e = *slot;
    if (e.visible) return {};
    for (const auto& [other, entry] : entries) {
      if (entry->visible) return item_error("another status item is shown on this bus");
    }
    if (auto st = check_icon(attributes.icon); !st) return st;

    GError* error = nullptr;
    if (!bus) {
      bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!bus) return item_error("no session bus: " + take_error(error));
      // A session bus that goes away must not end the application.
      g_dbus_connection_set_exit_on_close(bus, FALSE);
    }
    GDBusConnection* connection = bus;

    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    const guint object_id =
        g_dbus_connection_register_object(connection, kItemPath, item_interface_info(), &vtable, &e, nullptr, &error);
    if (object_id == 0) return item_error(take_error(error));
    // Owned before show returns, so hosts never see an item without its name.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", e.bus_name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error);
    guint32 owned = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &owned);
      g_variant_unref(reply);
    }
    if (owned != 1 /* PRIMARY_OWNER */) {
      g_dbus_connection_unregister_object(connection, object_id);
      return item_error(reply ? "the status item's bus name is taken" : take_error(error));
    }

    e.connection = connection;
    e.object_id = object_id;
    e.attributes = attributes;
    e.label = attributes.title.value_or("");
    e.visible = true;
    e.generation += 1;
    e.server = dbusmenu_server_new(kMenuPath);
    draw_menu(e);
    e.watch_id = g_bus_watch_name_on_connection(
        connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared, on_watcher_vanished,
        new WatchToken{weak_from_this(), id, e.generation}, [](gpointer p) { delete static_cast<WatchToken*>(p); });
    return {};
  }

  void hide(const std::string& id) {
    Entry* e = shown(id);
    if (!e) return;
    e->visible = false;
    e->generation += 1;
    e->registered = false;
    cancel_retry(*e);
    g_bus_unwatch_name(e->watch_id);
    e->watch_id = 0;
    g_dbus_connection_unregister_object(e->connection, e->object_id);
    e->object_id = 0;
    g_object_unref(e->server);
    e->server = nullptr;
    if (e->root) g_object_unref(e->root);
    e->root = nullptr;
    e->drawn.clear();
    // Waited for, so the name is gone from the bus before an exit that follows.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        e->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", e->bus_name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs,
        nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
    } else {
      log::warn(kTrayTarget, "[tray] Failed to release the status item's bus name: {}", take_error(error));
    }
    e->connection = nullptr;
  }

  ~Impl() {
    for (auto& [id, entry] : entries) hide(id);
    if (bus) g_object_unref(bus);
  }
};

SniStatusItemBackend::SniStatusItemBackend() : impl_(std::make_shared<Impl>()) {}

SniStatusItemBackend::~SniStatusItemBackend() = default;

void SniStatusItemBackend::set_sink(SniSink sink) { impl_->sink = std::move(sink); }

void SniStatusItemBackend::attach(const shell::AppHandle& app) {
  SniSink sink;
  sink.title = app.product_name();
  sink.tray_event = [app](const TrayItemEvent& event) {
    if (auto registry = tray_registry(app)) registry->events().deliver(event);
  };
  sink.menu_event = [app](const std::string& id) { app.dispatch_menu_event(id); };
  set_sink(std::move(sink));
}

core::Status SniStatusItemBackend::show(const std::string& id, const TrayItemAttributes& attributes) {
  return impl_->show(id, attributes);
}

void SniStatusItemBackend::hide(const std::string& id) { impl_->hide(id); }

core::Status SniStatusItemBackend::set_icon(const std::string& id, const std::optional<TrayItemIcon>& icon,
                                            bool as_template) {
  Impl::Entry* e = impl_->shown(id);
  if (!e) return {};
  if (auto st = check_icon(icon); !st) return st;
  e->attributes.icon = icon;
  e->attributes.icon_as_template = as_template;
  impl_->emit(*e, "NewIcon");
  return {};
}

void SniStatusItemBackend::set_icon_as_template(const std::string& id, bool as_template) {
  Impl::Entry* e = impl_->shown(id);
  if (!e || e->attributes.icon_as_template == as_template) return;
  e->attributes.icon_as_template = as_template;
  impl_->emit(*e, "NewIcon");
}

void SniStatusItemBackend::set_tooltip(const std::string& id, const std::optional<std::string>& tooltip) {
  Impl::Entry* e = impl_->shown(id);
  if (!e) return;
  e->attributes.tooltip = tooltip;
  impl_->emit(*e, "NewToolTip");
}

void SniStatusItemBackend::set_title(const std::string& id, const std::string& title) {
  Impl::Entry* e = impl_->shown(id);
  if (!e) return;
  e->attributes.title = title;
  e->label = title;
  impl_->emit(*e, "XAyatanaNewLabel", g_variant_new("(ss)", title.c_str(), ""));
}

void SniStatusItemBackend::set_menu(const std::string& id, std::shared_ptr<shell::Menu> menu) {
  Impl::Entry* e = impl_->shown(id);
  if (!e) return;
  e->attributes.menu = std::move(menu);
  impl_->draw_menu(*e);
}

void SniStatusItemBackend::set_menu_on_left_click(const std::string& id, bool on) {
  if (Impl::Entry* e = impl_->shown(id)) e->attributes.menu_on_left_click = on;
}

void SniStatusItemBackend::menu_changed(const std::string& id) {
  Impl::Entry* e = impl_->shown(id);
  if (!e) return;
  static const std::vector<shell::MenuItem> kNone;
  const auto& items = e->attributes.menu ? e->attributes.menu->items : kNone;
  // Same entries: property updates only (ItemsPropertiesUpdated); anything else is a new layout.
  if (same_shape(dbusmenu_menuitem_get_children(e->root), items, e->drawn)) {
    patch_properties(dbusmenu_menuitem_get_children(e->root), items);
  } else {
    impl_->draw_menu(*e);
  }
}

bool SniStatusItemBackend::reachable(const std::string& id) const {
  Impl::Entry* e = impl_->shown(id);
  return e && e->registered;
}

std::optional<std::string> SniStatusItemBackend::bus_name(const std::string& id) const {
  Impl::Entry* e = impl_->shown(id);
  return e ? std::optional<std::string>(e->bus_name) : std::nullopt;
}

bool SniStatusItemBackend::icon_as_template(const std::string& id) const {
  Impl::Entry* e = impl_->find(id);
  return e && e->attributes.icon_as_template;
}

std::shared_ptr<SniStatusItemBackend> make_sni_backend() { return std::make_shared<SniStatusItemBackend>(); }

}  // namespace taloma::tray::sni
